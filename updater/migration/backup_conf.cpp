// The backup applications' configuration files (see the header).
#include "backup_conf.h"

#include "core/file.h"
#include "core/format.h"
#include "core/shell_quote.h"

namespace xeto::step {

bool BackupCommands(const BackupKind &kind, const char *task, char (&pattern)[1024],
                    char (&command)[1024]) {
    char quoted[1024];
    // The `&&` chain stops at the first step that fails, so `quoted` and `command` are not written
    // once an earlier step has failed.
    return xeto::FormatInto(pattern, "%s %s \"%s\"", kind.tool, kind.option, task) &&
           xeto::ShellQuote(task, quoted, sizeof quoted) &&
           xeto::FormatInto(command, "%s %s %s", kind.tool, kind.option, quoted);
}

ListPtr BackupTasks(const char *conf, int *pCount) {
    *pCount = 0;
    SzList *raw = CORASzListAlloc(1024);
    if (raw == nullptr) return nullptr;
    // The list is passed by address and may be replaced, so it is wrapped only after this call. A
    // count of zero or below leaves `*pCount` at 0, but the list is still returned.
    const int n = CORAFileEnumSection(conf, &raw);
    ListPtr list(raw);
    if (n > 0) *pCount = n;
    return list;
}

}  // namespace xeto::step
