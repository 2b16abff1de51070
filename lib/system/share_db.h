// The share cache shared by the share operations (see system/share.h).
#pragma once

#include <string>
#include <vector>

namespace xeto::share {

struct Share {
    std::string name;  // as the configuration file writes it
    std::string path;
    bool recycleBin = false;
    unsigned long state = 0;
};

// The shares in configuration-file order, through the cache, which is
// rebuilt first when stale. False with the error record set when the
// configuration file cannot be read.
[[nodiscard]] bool Load(std::vector<Share> *out);

// The share named `name` in any case, or null.
const Share *Find(const std::vector<Share> &shares, const char *name);

}  // namespace xeto::share
