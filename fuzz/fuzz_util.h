// Helpers shared by the fuzz harnesses: a scratch directory that lives for
// the whole fuzzing process, whole-file read and write, splitting an input
// into its leading lines, and the check that aborts (and so reports the
// input) when a property does not hold.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "%s:%d property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzz {

// A directory under $TMPDIR (or /tmp) for this process, removed at exit.
// The path is never freed, so the exit handler can still use it.
inline const std::string &ScratchDir() {
    static const std::string *const dir = [] {
        const char *base = std::getenv("TMPDIR");
        auto *path = new std::string(std::string(base != nullptr ? base : "/tmp") + "/fuzz.XXXXXX");
        if (::mkdtemp(path->data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(ScratchDir(), ec);
        });
        return path;
    }();
    return *dir;
}

inline void WriteFile(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "w");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

inline std::string ReadFile(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "r");
    FUZZ_CHECK(f != nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Takes the text up to the next line feed (or the end) off the front of
// `in`, without the line feed, and cut at its first NUL byte.
inline std::string TakeLine(std::string_view *in) {
    const size_t nl = in->find('\n');
    std::string_view line = in->substr(0, nl);
    in->remove_prefix(nl == std::string_view::npos ? in->size() : nl + 1);
    return std::string(line.substr(0, line.find('\0')));
}

// Splits text into lines that keep their line feeds (the last may lack one).
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        fn(text.substr(0, len));
        text.remove_prefix(len);
    }
}

}  // namespace fuzz
