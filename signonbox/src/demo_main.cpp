/*
 * Program entry that forwards straight to login_demo_main.
 */
#include "signonbox/logindemo.h"

int main(int argc, char** argv) { return signonbox::login_demo_main(argc, argv); }
