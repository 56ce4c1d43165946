// Clearing memory that held card data or keys, so that nothing of it stays
// behind in a buffer that lives on.
//
// The writes go through a volatile pointer: a plain memset of a buffer that
// is never read again is a dead store the compiler may drop.
#pragma once

#include <cstddef>

namespace icrw {

inline void secure_clear(void* memory, std::size_t n) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace icrw
