# Clang against libstdc++ 12: <expected> needs the compiler to announce C++20 concepts in full
# (clang_libstdcxx_compat.hpp says why). The header is force-included into every unit, ahead of
# the precompiled header, only for the clang versions that need it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile this project: clang 16 or newer")
  elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/clang_libstdcxx_compat.hpp")
  endif()
endif()
