#include "app/startup.h"

int main(int argc, char** argv) { return tolvi::lib::main(argc, argv); }
