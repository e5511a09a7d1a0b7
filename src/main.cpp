#include "app_lib/lib/entry.hpp"

int main(int argc, char** argv) { return app_lib::lib::main(argc, argv); }
