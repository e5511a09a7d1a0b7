#include "lib/entry.hpp"

namespace app_lib::lib {

int main(int, char**) { return 0; }

}  // namespace app_lib::lib
