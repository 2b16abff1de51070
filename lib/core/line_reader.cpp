// The line reader (see core/line_reader.h).
#include "core/line_reader.h"

namespace xeto {

bool LineReader::Next() {
    len_ = ::getline(&buf_, &cap_, f_);
    if (len_ < 0) {
        len_ = 0;
        // getline fails without setting the end-of-file flag on a read error
        // and when it cannot grow its buffer.
        failed_ = !std::feof(f_);
        return false;
    }
    return true;
}

}  // namespace xeto
