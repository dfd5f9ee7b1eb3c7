// veltrane new-driver NAME [DIR]: a minimal driver project that builds as it
// stands against the installed SDK and passes `veltrane conform`.
//
//   runNewDriver("Bars", "");   // writes ./Bars/ (Bars.cpp, Bars.cam, CMakeLists.txt, README.md)
#pragma once

#include <string>
#include <vector>

struct NewDriverTemplate {
  const char* file;  // Driver.cpp.in, Camera.cam.in, CMakeLists.txt.in, README.md.in
  const char* text;  // with @NAME@, @KEY@ and @PREFIX@ to fill in
};
const std::vector<NewDriverTemplate>& newDriverTemplates();

// NAME must be a C++ identifier; DIR (default ./NAME) must not exist yet.
// Refusals are veltrane errors naming the name or the folder.
int runNewDriver(const std::string& name, const std::string& folder);
