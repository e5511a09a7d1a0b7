// Included before every unit when clang compiles against libstdc++ (see clang_libstdcxx.cmake).
//
// libstdc++ 12 declares std::expected only when __cpp_concepts is at least 202002L: its special
// members are conditionally trivial (P0848R3). Clang 16 to 18 implement that rule but still
// announce 201907L, so <expected> comes out empty. Announcing the level they implement is all
// it takes; nothing else is changed.
#pragma once
#if defined(__clang__) && __clang_major__ >= 16 && defined(__cpp_concepts) && __cpp_concepts < 202002L
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#pragma clang diagnostic pop
#endif
