// The formatting library's compiled core, declared so that no file compiles
// its own copy.
//
// fmt's shared library holds the instantiation of its char formatting loop
// (detail::vformat_to<char>, and through it the integer, float and escaped
// string writers), but fmt/format.h declares no `extern template` for it.
// Every file that logs with arguments through spdlog, or formats into a
// buffer, would instantiate and optimise that loop again: some 90 KB of code
// and several seconds of compile time per translation unit, only for the
// linker to keep one copy. The declaration below makes each file call the
// library's copy instead. Formatting behaves the same: it is the same code,
// built from the same header version the declaration is checked against.
//
// Every target's precompiled header includes this file (see the top-level
// CMakeLists.txt); a build without precompiled headers formats the same way,
// only compiling the loop once per file again.
#pragma once

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
