// Tevrolan: the desktop application's executable.
#include "app/entry.h"

int main(int argc, char** argv) { return tev::app::RunEntry(argc, argv); }
