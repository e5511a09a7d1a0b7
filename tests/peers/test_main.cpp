#include <gtest/gtest.h>

#include "base/net/tls.hpp"

int main(int argc, char** argv) {
  base::net::keep_tls_through_exit();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
