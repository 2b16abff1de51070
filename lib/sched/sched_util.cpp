// The parameter table of the task record and the conversions it drives:
// record to text form (the hash written as a store section) and back, plus
// small helpers the back-ends share (list append, running a task's shell
// command).
//
// Every field conversion, default, required key and sort comparison comes
// from the one table below; nothing here knows a field by name except
// "cmd", which the store keeps in Base64.
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/error.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/raii.h"
#include "sched/backend.h"
#include "sched/sched.h"
#include "sched_param.h"

namespace xeto::sched {
namespace {

// Names of the enumeration values, indexed by the stored number: state 1 is written as "enabled"
// and type 2 as "weekly".
constexpr const char *kStateNames[] = {"disabled", "enabled", "NotExisted"};
constexpr const char *kTypeNames[] = {"once", "daily", "weekly", "monthly", "yearly"};

// Builds one row from a field name. The offset and size come from the record layout, so the row
// follows the field if it moves. Plain rows carry no name list (nullptr, 0).
#define ROW(key, kind, field, stored, required, def)                                         \
    {                                                                                        \
        key, kind, offsetof(XETO_SCHED_TASK, field), sizeof(XETO_SCHED_TASK::field), stored, \
            required, def, nullptr, 0                                                        \
    }
// Enumeration rows are always stored and required, and take their name count from the array size,
// e.g. 5 for kTypeNames.
#define ENUM_ROW(key, field, names, def)                                                       \
    {                                                                                          \
        key, ParmKind::Enum, offsetof(XETO_SCHED_TASK, field), sizeof(XETO_SCHED_TASK::field), \
            true, true, def, names, static_cast<int>(sizeof(names) / sizeof(names[0]))         \
    }

constexpr ParmKind S = ParmKind::Signed;
constexpr ParmKind U = ParmKind::Unsigned;
constexpr ParmKind T = ParmKind::Text;

// One row per record field. key is the text-form name, stored says whether the field goes to and
// from the hash, and required says whether a missing key is an error rather than a cue to use def.
// backend and next trigger time are not stored, so they keep what the record already held.
const ParmRow kParmTable[] = {
    ROW("id", S, id, true, true, "-1"),
    ROW("backend", S, backend, false, false, "-1"),
    ROW("can edit owner", S, canEditOwner, true, false, "1"),
    ROW("can edit name", S, canEditName, true, false, "1"),
    ROW("listable", S, listable, true, false, "1"),
    ROW("can run from ui", S, canRunFromUI, true, false, "1"),
    ROW("can delete from ui", S, canDeleteFromUI, true, false, "1"),
    ROW("can edit from ui", S, canEditFromUI, true, false, "1"),
    ROW("can run app same time", S, canRunAppSameTime, true, false, "1"),
    ROW("can run task same time", S, canRunTaskSameTime, true, false, "0"),
    ROW("simple edit form", S, simpleEditForm, true, false, "0"),
    ROW("owner", U, owner, true, false, "0"),
    ROW("start year", U, startYear, true, false, "2012"),
    ROW("start month", U, startMonth, true, false, "1"),
    ROW("start day", U, startDay, true, false, "1"),
    ROW("run hour", U, runHour, true, true, "0"),
    ROW("run min", U, runMin, true, true, "0"),
    ROW("repeat hour", U, repeatHour, true, false, "0"),
    ROW("last work hour", U, lastWorkHour, true, false, "0"),
    ROW("name", T, szName, true, true, ""),
    ROW("edit form", T, szEditForm, true, false, ""),
    ROW("edit dialog", T, szEditDialog, true, false, "XETO.VNP.TaskScheduler.EditDialog"),
    ROW("app", T, szApp, true, true, ""),
    ROW("app name", T, szAppName, true, true, ""),
    ROW("app args", T, szAppArgs, true, false, ""),
    ROW("action", T, szAction, true, true, ""),
    ROW("week", T, szWeek, true, false, "1111111"),
    ROW("cmd", T, szCmd, true, true, ""),
    ROW("next trigger time", T, szNextTriggerTime, false, false, ""),
    ENUM_ROW("state", state, kStateNames, "enabled"),
    ENUM_ROW("type", type, kTypeNames, "daily"),
};
#undef ROW
#undef ENUM_ROW

// The accessors below read every Signed, Unsigned and Enum field as 32 bits; this assertion checks
// two of those fields.
static_assert(sizeof(XETO_SCHED_TASK::id) == 4 && sizeof(XETO_SCHED_TASK::owner) == 4,
              "numeric fields of the record are 32-bit on every build");

// Field accessors apply the row's byte offset to the record and view the result as the type its
// kind implies. The row must come from kParmTable so that the offset matches a field of this
// record.
int32_t *int_field(XETO_SCHED_TASK *t, const ParmRow &r) {
    return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(t) + r.offset);
}
const int32_t *int_field(const XETO_SCHED_TASK *t, const ParmRow &r) {
    return reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(t) + r.offset);
}
uint32_t *uint_field(XETO_SCHED_TASK *t, const ParmRow &r) {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(t) + r.offset);
}
const uint32_t *uint_field(const XETO_SCHED_TASK *t, const ParmRow &r) {
    return reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(t) + r.offset);
}
char *text_field(XETO_SCHED_TASK *t, const ParmRow &r) {
    return reinterpret_cast<char *>(t) + r.offset;
}
const char *text_field(const XETO_SCHED_TASK *t, const ParmRow &r) {
    return reinterpret_cast<const char *>(t) + r.offset;
}

// Size of the number buffer of the text form.
constexpr size_t kNumberText = 4095;

// The value text of a row, or null when the field has none (an enumeration
// value without a name). `num` holds the number texts.
const char *to_text(const XETO_SCHED_TASK *t, const ParmRow &r, char (&num)[kNumberText]) {
    // Numbers are formatted into num, so the returned text lasts only until num is reused; Text
    // rows return the field itself. For a type value of 7 with 5 names the result is null.
    switch (r.kind) {
        case ParmKind::Signed:
            // A formatting failure also gives null, which the caller treats as a failed row.
            return xeto::FormatInto(num, "%ld", static_cast<long>(*int_field(t, r))) ? num
                                                                                     : nullptr;
        case ParmKind::Unsigned:
            return xeto::FormatInto(num, "%lu", static_cast<unsigned long>(*uint_field(t, r)))
                       ? num
                       : nullptr;
        case ParmKind::Enum: {
            const int32_t v = *int_field(t, r);
            return v >= 0 && v < r.nNames ? r.names[v] : nullptr;
        }
        case ParmKind::Text:
            return text_field(t, r);
    }
    return nullptr;
}

// Converts `text` into the row's field. False (with the error record) when
// an unsigned number has trailing characters.
bool from_text(XETO_SCHED_TASK *t, const ParmRow &r, const char *text) {
    // Signed text is not checked: strtol takes the leading digits and ignores the rest, so "12x"
    // stores 12 and "x" stores 0.
    switch (r.kind) {
        case ParmKind::Signed:
            *int_field(t, r) = static_cast<int32_t>(std::strtol(text, nullptr, 10));
            return true;
        case ParmKind::Unsigned: {
            char *end = nullptr;
            const unsigned long v = std::strtoul(text, &end, 10);
            // Unsigned text must be consumed to its end: "12x" fails. An empty text passes and
            // stores 0, because end then points at its NUL.
            if (end == nullptr || *end != '\0') {
                CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
                return false;
            }
            *uint_field(t, r) = static_cast<uint32_t>(v);
            return true;
        }
        case ParmKind::Enum:
            for (int i = 0; i < r.nNames; ++i) {
                if (std::strcmp(r.names[i], text) == 0) {
                    *int_field(t, r) = i;
                    return true;
                }
            }
            // An unknown name keeps the field as it was.
            CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
            return true;
        case ParmKind::Text:
            // r.size is the field's sizeof, so longer text is cut and keeps its NUL.
            std::snprintf(text_field(t, r), r.size, "%s", text);
            return true;
    }
    return false;
}

// Fills every stored field from the hash in table order. A missing optional key takes the row's
// default, so no "week" key gives "1111111", while a missing required key such as "name" fails at
// once. Fields before the failing row keep their new values.
int from_hash(XETO_SCHED_TASK *pTask, const SzHash *pHash) {
    size_t n = 0;
    const ParmRow *rows = ParmTable(&n);
    for (size_t i = 0; i < n; ++i) {
        const ParmRow &r = rows[i];
        if (!r.stored) continue;
        const char *value = CORASzHashGetValue(pHash, r.key);
        if (value == nullptr) {
            if (r.required) {
                CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
                XETO_LOG_ERR("Get hash value failed. key:[%s]. " XETO_ERR_FMT, r.key,
                             XETO_ERR_ARGS);
                return -1;
            }
            value = r.def;
        }
        if (!from_text(pTask, r, value)) {
            XETO_LOG_ERR("parm_table[%d].fnFromHashStr failed.", static_cast<int>(i));
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Gives the whole table and its row count; callers walk the rows in this order.
const ParmRow *ParmTable(size_t *pCount) {
    *pCount = sizeof(kParmTable) / sizeof(kParmTable[0]);
    return kParmTable;
}

// Linear search by exact key; a null or unknown key gives null.
const ParmRow *ParmFind(const char *key) {
    if (key == nullptr) return nullptr;
    for (const ParmRow &r : kParmTable) {
        if (std::strcmp(r.key, key) == 0) return &r;
    }
    return nullptr;
}

// Three-way comparison of one field of two records. Numbers give -1, 0 or 1 and text gives
// strcmp's sign. Enum fields compare by stored number, so "disabled" (0) sorts before "enabled"
// (1).
int ParmCompare(const ParmRow &row, const XETO_SCHED_TASK *a, const XETO_SCHED_TASK *b) {
    switch (row.kind) {
        case ParmKind::Signed:
        case ParmKind::Enum: {
            const int32_t x = *int_field(a, row);
            const int32_t y = *int_field(b, row);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case ParmKind::Unsigned: {
            const uint32_t x = *uint_field(a, row);
            const uint32_t y = *uint_field(b, row);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case ParmKind::Text:
            return std::strcmp(text_field(a, row), text_field(b, row));
    }
    return 0;
}

}  // namespace xeto::sched

using xeto::sched::ParmRow;

namespace {
// Base64 text of the longest command line, with its NUL.
constexpr size_t kCmdBase64 = 32768;

// Sets key to value in the hash with every line feed of the value turned
// into a space: a value must stay on its line of the store.
bool set_one_line(SzHash **ppHash, const char *key, const char *value) {
    std::string v(value);
    for (char &c : v) {
        if (c == '\n') c = ' ';
    }
    // Only a negative return from the hash set counts as failure.
    if (CORASzHashSetValue(ppHash, key, v.c_str()) < 0) {
        XETO_LOG_ERR("Set hash value failed. key:[%s], val:[%s]. " XETO_ERR_FMT, key, v.c_str(),
                     XETO_ERR_ARGS);
        return false;
    }
    return true;
}
}  // namespace

// Rebuilds the hash from scratch. *ppHash must already exist, and it is cleared first so that keys
// of rows left out (unstored rows, nameless enum values) do not linger from earlier content. The
// command line is written as Base64; every other stored row goes through to_text.
int XETOSchedTaskToHash(SzHash **ppHash, const XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != ppHash, -1);
    CORA_CHECK_ARG(nullptr != *ppHash, -1);
    CORA_CHECK_ARG(nullptr != pTask, -1);
    // The try covers the std::string copies in set_one_line, whose allocation failure is reported
    // as out of memory.
    try {
        CORASzHashClear(*ppHash);
        size_t n = 0;
        const ParmRow *rows = xeto::sched::ParmTable(&n);
        // The size matches kNumberText, so to_text accepts this array by reference.
        char num[4095];
        for (size_t i = 0; i < n; ++i) {
            const ParmRow &r = rows[i];
            if (!r.stored) continue;
            if (std::strcmp(r.key, "cmd") == 0) {
                // The Base64 buffer comes from the heap, and UniqueMalloc releases it on each exit
                // from this branch.
                xeto::UniqueMalloc<char> enc(static_cast<char *>(std::malloc(kCmdBase64)));
                if (!enc) {
                    CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
                    return -1;
                }
                // Any return other than 1 from the encoder is reported as the output not fitting
                // kCmdBase64 bytes.
                if (XETOEncodingBase64Encode(pTask->szCmd,
                                             strnlen(pTask->szCmd, sizeof pTask->szCmd), enc.get(),
                                             kCmdBase64, 0) != 1) {
                    CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
                    XETO_LOG_ERR("Base64 encoding failed. [%s] " XETO_ERR_FMT, pTask->szCmd,
                                 XETO_ERR_ARGS);
                    return -1;
                }
                if (!set_one_line(ppHash, r.key, enc.get())) return -1;
                continue;
            }
            const char *text = xeto::sched::to_text(pTask, r, num);
            // An enumeration value without a name is left out of the text form.
            if (text == nullptr && r.kind == xeto::sched::ParmKind::Enum) continue;
            if (text == nullptr) {
                XETO_LOG_ERR("parm_table[%d].ToHashStr failed.", static_cast<int>(i));
                return -1;
            }
            if (!set_one_line(ppHash, r.key, text)) return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

// Same as XETOSchedTaskFromHash, but szCmd is left holding the Base64 text of the store.
int XETOSchedTaskFromHashPlain(XETO_SCHED_TASK *pTask, const SzHash *pHash) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    CORA_CHECK_ARG(nullptr != pHash, -1);
    return xeto::sched::from_hash(pTask, pHash);
}

int XETOSchedTaskFromHash(XETO_SCHED_TASK *pTask, const SzHash *pHash) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    CORA_CHECK_ARG(nullptr != pHash, -1);
    if (xeto::sched::from_hash(pTask, pHash) != 0) return -1;
    // The store keeps the command line in Base64; decode it through a copy
    // of the text (the field is 16 KiB, the text usually a few bytes).
    const size_t len = strnlen(pTask->szCmd, sizeof pTask->szCmd);
    xeto::UniqueMalloc<char> copy(static_cast<char *>(std::malloc(len + 1)));
    if (!copy) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    std::memcpy(copy.get(), pTask->szCmd, len);
    copy.get()[len] = '\0';
    // cb starts one byte under the field size to leave room for the NUL written after decoding;
    // afterwards it holds the decoded length.
    size_t cb = sizeof pTask->szCmd - 1;
    if (XETOEncodingBase64Decode(copy.get(), len, pTask->szCmd, &cb) != 1) {
        CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
        XETO_LOG_ERR("Base64 decoding failed. [%s] " XETO_ERR_FMT, copy.get(), XETO_ERR_ARGS);
        // On failure the command is emptied, so no Base64 text stays where a command is expected.
        pTask->szCmd[0] = '\0';
        return -1;
    }
    pTask->szCmd[cb] = '\0';
    return 0;
}

// Walks to the last next pointer and links pList there, so the whole chain headed by pList is
// appended. On an empty list this sets *ppHead. The cost is linear in the list length.
void XETOSchedTaskListAppend(XETO_SCHED_TASK **ppHead, XETO_SCHED_TASK *pList) {
    if (ppHead == nullptr || pList == nullptr) return;
    XETO_SCHED_TASK **pp = ppHead;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = pList;
}

// Runs szCmd through std::system and maps the wait status to a run status. szText gets the signal
// number or exit code in the two failure cases and stays empty otherwise. A null or empty command
// counts as success without starting a shell.
void XETOSchedRunShell(const char *szCmd, int *pStatus, char *szText, size_t cbText) {
    szText[0] = '\0';
    if (szCmd == nullptr || szCmd[0] == '\0') {
        *pStatus = XETO_SCHED_RUN_OK;
        return;
    }
    const int rc = std::system(szCmd);
    // -1 from system means no shell process could be run, so there is no status to decode.
    if (rc == -1) {
        *pStatus = XETO_SCHED_RUN_NO_SHELL;
    } else if (WIFSIGNALED(rc)) {
        *pStatus = XETO_SCHED_RUN_SIGNALED;
        // At most 3 digits and the NUL are written, which fits exit codes (0-255) and signal
        // numbers; exit code 127 gives "127".
        std::snprintf(szText, cbText < 4 ? cbText : 4, "%d", WTERMSIG(rc));
    } else if (WEXITSTATUS(rc) != 0) {
        *pStatus = XETO_SCHED_RUN_EXIT_ERROR;
        std::snprintf(szText, cbText < 4 ? cbText : 4, "%d", WEXITSTATUS(rc));
    } else {
        *pStatus = XETO_SCHED_RUN_OK;
    }
}
