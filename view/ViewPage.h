// The live view's one page (HTML with its script and style), built into the
// program from page/view.html.
#pragma once

#include <string>

const std::string& viewPage();
