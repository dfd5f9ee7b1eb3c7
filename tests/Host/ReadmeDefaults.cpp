// The defaults veltrane prints, from the library itself (in a file of their
// own, apart from the test helpers).
#include <string>
#include <vector>

#include "Veltrane/Host.h"

std::string libraryDefaultRoot() { return veltrane::defaultRoot(); }
std::vector<std::string> libraryDefaultModules() { return veltrane::defaultModules(); }
