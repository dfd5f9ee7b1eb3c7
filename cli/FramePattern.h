// The file name pattern of `grab`: one printf-style integer conversion, which
// the frame's index (from 0) fills in.
//
//   framePatternProblem("out/frame%03d.png");   // "": usable
//   framePatternFile("out/frame%03d.png", 7);   // "out/frame007.png"
//   framePatternProblem("out/frame.png");       // "has no integer conversion ..."
#pragma once

#include <string>

// What makes `pattern` unusable, or "" when nothing does. Accepted: exactly one
// conversion of d, i, o, u, x or X with flags, width and precision but no
// length modifier; "%%" stands for a percent sign.
std::string framePatternProblem(const std::string& pattern);

// `pattern`, which framePatternProblem accepts, with its conversion filled in.
std::string framePatternFile(const std::string& pattern, int index);
