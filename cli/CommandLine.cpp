/*
 * Turns the argument words into one HostCommandLine, or throws HostUsageError at the first thing
 * wrong with them. parseCommandLine reads the options before the command, takes the command word,
 * and passes the same Words cursor to that command's parser, which continues where it stopped. The
 * parsers share small helpers that convert a value, refuse a repeated option or name an unexpected
 * word, so that failures in values and options end in the same exception type. Rules that join
 * several options are tested after a parser's loop, because options may come in any order.
 * parseCommandLineOrTell wraps this for a caller that wants a bool: it catches the exception and
 * prints its message with usageText.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "FramePattern.h"
#include "Veltrane/Images.h"

namespace {
// The encoders a grab may have; their temporary files are all listed for a
// signal that ends veltrane to remove.
constexpr long long maxGrabJobs = 64;

// The words after the command, taken one by one.
class Words {
public:
  Words(int argc, const char* const* argv) : argc(argc), argv(argv) {}

  // Uses >= rather than ==, because `at` starts at 1: with an argc of 0 the cursor is already past
  // the end.
  bool done() const { return at >= argc; }
  // Call peek and next only while done() is false. At the end argv holds a null pointer, which
  // must not be made into a std::string.
  std::string peek() const { return argv[at]; }
  std::string next() { return argv[at++]; }
  // The value after option `option`.
  std::string value(const std::string& option) {
    if (done()) throw HostUsageError(option + " needs a value");
    // The next word is the value whatever it looks like, so `--offset -5` passes "-5" on, and
    // `--out --json` takes "--json" as the name. An empty word counts as a value too; callers that
    // can't use one test for it.
    return next();
  }

private:
  int argc;
  // Not a copy: the array must outlive the Words. The words handed out are std::string copies, so
  // the parsed result does not depend on it.
  const char* const* argv;
  // Starts past argv[0], the program's own name.
  int at = 1;
};

// Converts the whole of `text` to a number from `low` to `high`, both included. Callers choose
// bounds that fit the type they cast the result to, so the cast loses nothing.
long long wholeNumber(const std::string& option, const std::string& text, long long low,
                      long long high) {
  // strtoll sets errno on overflow but does not clear it on success. An ERANGE left by an earlier
  // call would make a good number fail the test below.
  errno = 0;
  char* end = nullptr;
  // Base 10 only: "010" is 10, and "0x10" stops at the x and is refused below.
  const long long number = std::strtoll(text.c_str(), &end, 10);
  // The empty test is needed because strtoll gives 0 for "" with `end` at the terminator, which
  // would pass as a valid 0. Text after the number, as in "12ms", leaves `end` on the "m". A
  // number too big for long long comes back clamped, with ERANGE as the sign of it.
  if (text.empty() || *end != '\0' || errno == ERANGE || number < low || number > high)
    throw HostUsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
  return number;
}

// The floating-point counterpart of wholeNumber, with no range of its own: callers add their
// limits. Exponent forms such as "1e3" are accepted.
double realNumber(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan" as valid numbers, so isfinite has to refuse them. Without it
  // a NaN would slip through the callers' range tests, since comparisons such as `fps <= 0` are
  // false for it.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(number))
    throw HostUsageError(option + " takes a number, not \"" + text + "\"");
  return number;
}

double framesASecond(const std::string& option, const std::string& text) {
  const double fps = realNumber(option, text);
  // Zero must not get through: parseGrab divides by the rate to find the time of the last frame.
  if (fps <= 0) throw HostUsageError(option + " takes a number above 0");
  return fps;
}

// G or G,G,G, as every host reads it; the command line takes one value for
// every channel or three.
std::vector<float> channelValues(const std::string& option, const std::string& text) {
  std::vector<float> values;
  try {
    values = veltrane::parseChannelValues(text, option);
  } catch (const veltrane::Error&) {
    // Leaves a count of 0, so text that can't be parsed meets the same refusal below as a wrong
    // count. "1.5" gives one value and passes, "1,2,3" gives three and passes, "1,2" gives two and
    // is refused.
    values.clear();
  }
  if (values.size() != 1 && values.size() != 3)
    throw HostUsageError(option + " takes one value for all channels or three (G,G,G), not \"" +
                         text + "\"");
  return values;
}

// `given` is the state before this occurrence is stored, so call it before assigning. Where the
// stored value can't be empty once accepted, callers test the field itself; where the default is
// also a legal value, they keep a separate flag.
void once(bool given, const std::string& option) {
  if (given) throw HostUsageError(option + " is given twice");
}

// Takes one SELECT option off `words` if the next word is one; false otherwise.
bool selectionOption(Words& words, veltrane::OpenOptions& selection) {
  // Only peeks: when the word is not a SELECT option the cursor has not moved, and the caller
  // reads the same word as one of its own. There must be a word left, which the callers' loops
  // ensure.
  const std::string option = words.peek();
  if (option == "--camera") {
    words.next();
    once(!selection.camera.empty(), option);
    selection.camera = words.value(option);
    // Besides being useless as a name, an empty one would look like "not given" to the repeat test
    // above and to the parsers that require a camera.
    if (selection.camera.empty()) throw HostUsageError("--camera needs a camera name");
  } else if (option == "--driver") {
    words.next();
    once(!selection.driver.empty(), option);
    selection.driver = words.value(option);
    if (selection.driver.empty()) throw HostUsageError("--driver needs a driver name");
  } else if (option == "--set") {
    // No repeat test here: --set may come many times, and the assignments are kept in the order
    // given.
    words.next();
    const std::string setting = words.value(option);
    try {
      selection.parameters.push_back(veltrane::parseAssignment(setting, option));
    } catch (const veltrane::Error&) {
      // The library's exception is replaced because parseCommandLineOrTell catches only
      // HostUsageError; a veltrane::Error would pass through it without the usage text.
      throw HostUsageError("--set takes PARAM=VALUE, not \"" + setting + "\"");
    }
  } else if (option == "--gain") {
    words.next();
    once(!selection.gain.empty(), option);
    selection.gain = channelValues(option, words.value(option));
  } else if (option == "--offset") {
    words.next();
    once(!selection.offset.empty(), option);
    selection.offset = channelValues(option, words.value(option));
  } else {
    return false;
  }
  return true;
}

// Does not return, so parsers can end their option chain with it. The rfind from position 0 is a
// test for a leading "--": "--foo" is reported as an unknown option, while "-f" or "foo" is an
// unexpected argument.
[[noreturn]] void unexpected(const std::string& command, const std::string& word) {
  if (word.rfind("--", 0) == 0) throw HostUsageError("unknown option for " + command + ": " + word);
  throw HostUsageError("unexpected argument for " + command + ": \"" + word + "\"");
}

// Serves both listing commands; `command` is needed only to name the right one in an error.
void parseListing(Words& words, HostCommandLine& line, const std::string& command) {
  while (!words.done()) {
    const std::string word = words.next();
    if (word != "--json") unexpected(command, word);
    once(line.json, word);
    line.json = true;
  }
}

void parseSnap(Words& words, HostCommandLine& line) {
  // elapsedMs can't show whether the option was given, since its default 0 is also a value the
  // user may type.
  bool elapsedGiven = false;
  while (!words.done()) {
    // The shared options are tried first; on true the option and its value are both consumed, so
    // the loop starts again at the next option.
    if (selectionOption(words, line.selection)) continue;
    const std::string option = words.next();
    if (option == "--elapsed-ms") {
      once(elapsedGiven, option);
      elapsedGiven = true;
      line.elapsedMs = static_cast<std::uint32_t>(wholeNumber(option, words.value(option), 0, UINT32_MAX));
    } else if (option == "--out") {
      once(!line.out.empty(), option);
      line.out = words.value(option);
      // Looks at the name's ending alone, so that a format that can't be written is refused before
      // a camera is selected.
      if (!veltrane::frameFileKind(line.out))
        throw HostUsageError("--out " + line.out +
                             ": the name must end in .raw, .pgm, .ppm, .png, .tif or .tiff");
    } else {
      unexpected("snap", option);
    }
  }
  // Required options can be tested only now, when all words have been read.
  if (line.selection.camera.empty()) throw HostUsageError("snap needs --camera NAME");
  if (line.out.empty()) throw HostUsageError("snap needs --out FILE");
}

// The loop stores and checks each option by itself; the tests after it cover required options and
// combinations. Keep new rules about two options there, or they would depend on the order in which
// the user typed them.
void parseGrab(Words& words, HostCommandLine& line) {
  bool fpsGiven = false;
  bool framesGiven = false;
  bool jobsGiven = false;
  while (!words.done()) {
    if (selectionOption(words, line.selection)) continue;
    const std::string option = words.next();
    if (option == "--frames") {
      once(framesGiven, option);
      framesGiven = true;
      // 0 is let through here, meaning "until interrupted". Whether it is allowed depends on
      // --realtime and --sheet, which may still follow.
      line.frames = static_cast<int>(wholeNumber(option, words.value(option), 0, INT_MAX));
    } else if (option == "--fps") {
      once(fpsGiven, option);
      fpsGiven = true;
      line.fps = framesASecond(option, words.value(option));
    } else if (option == "--realtime") {
      once(line.realtime, option);
      line.realtime = true;
    } else if (option == "--out") {
      once(!line.out.empty(), option);
      line.out = words.value(option);
      // The answer is a message describing what is wrong with the pattern, and empty when it can
      // be used.
      const std::string problem = framePatternProblem(line.out);
      if (!problem.empty()) throw HostUsageError("--out " + line.out + ": " + problem);
      if (!veltrane::frameFileKind(line.out))
        throw HostUsageError("--out " + line.out +
                             ": the name must end in .raw, .pgm, .ppm, .png, .tif or .tiff");
    } else if (option == "--sheet") {
      once(!line.sheet.empty(), option);
      line.sheet = words.value(option);
      // A name with no known ending has no kind at all, which also compares unequal to png, so
      // this one test refuses both "sheet.jpg" and "sheet.tif".
      if (veltrane::frameFileKind(line.sheet) != veltrane::FrameFileKind::png)
        throw HostUsageError("--sheet " + line.sheet + ": the sheet is a PNG file, ending in .png");
    } else if (option == "--jobs") {
      once(jobsGiven, option);
      jobsGiven = true;
      // Starts at 1 because 0 in line.jobs already means one encoder a core, which the user gets
      // by leaving the option out.
      line.jobs = static_cast<int>(wholeNumber(option, words.value(option), 1, maxGrabJobs));
    } else if (option == "--png-level") {
      once(line.pngLevel.has_value(), option);
      // Kept as an optional since 0 is a real level (stored) and has to differ from "not given".
      line.pngLevel = static_cast<int>(wholeNumber(option, words.value(option), 0, 9));
    } else if (option == "--stack") {
      once(!line.stack.empty(), option);
      line.stack = words.value(option);
      if (veltrane::frameFileKind(line.stack) != veltrane::FrameFileKind::tiff)
        throw HostUsageError("--stack " + line.stack +
                             ": the stack is a TIFF file, ending in .tif or .tiff");
    } else if (option == "--tiff-compression") {
      once(line.tiffCompression.has_value(), option);
      const std::string name = words.value(option);
      line.tiffCompression = veltrane::tiffCompressionNamed(name);
      // An empty result means an unknown name. "none" is a known one, so asking for no compression
      // still counts as giving the option.
      if (!line.tiffCompression)
        throw HostUsageError("--tiff-compression takes none, deflate, lzw or zstd, not \"" + name +
                             "\"");
    } else if (option == "--metadata") {
      once(!line.metadata.empty(), option);
      line.metadata = words.value(option);
      if (line.metadata.empty()) throw HostUsageError("--metadata needs a file");
    } else {
      unexpected("grab", option);
    }
  }
  if (line.selection.camera.empty()) throw HostUsageError("grab needs --camera NAME");
  // Without the flag a forgotten --frames would be taken for --frames 0, a recording without end.
  if (!framesGiven) throw HostUsageError("grab needs --frames N");
  // A virtual-time grab of 0 frames would have nothing to pace it or end it by count, hence the
  // demand for the system clock.
  if (line.frames == 0 && !line.realtime)
    throw HostUsageError("--frames 0 records until interrupted, on the system clock: add --realtime");
  if (line.frames == 0 && !line.sheet.empty())
    throw HostUsageError("--sheet needs a number of frames: --frames 0 has none");
  if (line.out.empty() && line.stack.empty())
    throw HostUsageError("grab needs --out PATTERN or --stack FILE.tif");
  // Also reached when only --stack is given: there is then no PNG frame for the level to act on,
  // and the message says that --out is absent.
  if (line.pngLevel && veltrane::frameFileKind(line.out) != veltrane::FrameFileKind::png)
    throw HostUsageError("--png-level is for PNG frames" +
                         (line.out.empty() ? std::string(", and there is no --out")
                                           : "; --out " + line.out + " is not .png"));
  // One TIFF output is enough: with --stack the option is accepted even if --out writes PNG
  // frames.
  if (line.tiffCompression && line.stack.empty() &&
      veltrane::frameFileKind(line.out) != veltrane::FrameFileKind::tiff)
    throw HostUsageError("--tiff-compression is for TIFF files: --stack, or --out ending in .tif");
  // Two outputs into one file would each replace the other.
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--sheet", &line.sheet}, {"--stack", &line.stack}, {"--metadata", &line.metadata}};
  // Compares each pair once: sheet with stack, sheet with metadata, stack with metadata. An empty
  // name means the option was not given, so two absent outputs are not taken for a clash. The
  // names are compared as typed.
  for (size_t a = 0; a < std::size(outputs); ++a)
    for (size_t b = a + 1; b < std::size(outputs); ++b)
      if (!outputs[a].second->empty() && *outputs[a].second == *outputs[b].second)
        throw HostUsageError(std::string(outputs[a].first) + " and " + outputs[b].first +
                             " name the same file: " + *outputs[a].second);
  // Frame times are ticks of a 32-bit millisecond clock: beyond it they would
  // wrap. (A realtime grab until interrupted runs on the system clock.)
  const double lastMs = std::floor(std::max(line.frames - 1, 0) * 1000.0 / line.fps);
  // Frame k falls at floor(k x 1000 / fps), and the last k is frames - 1; the max keeps --frames 0
  // at time 0. For example 100 frames at 30 a second end at floor(99000 / 30) = 3300 ms. At 30 a
  // second 128849019 frames still fit (4294967266 ms) and one more does not (4294967300 ms). The
  // test is made in double, which holds 2^32 - 1 exactly, so a huge or infinite time is refused
  // before anything narrows it.
  if (lastMs > static_cast<double>(UINT32_MAX)) {
    // Whole milliseconds while they read as a count; beyond, in the %g form
    // the rate takes (a rate of 1e-300 gives a time of 300 digits).
    char text[256];
    // Both formats must take the same arguments in the same order, as they share one list. The
    // cast matches %lu, since uint32_t need not be unsigned long.
    std::snprintf(text, sizeof text,
                  lastMs < 1e15 ? "--frames %d at --fps %g puts the last frame %.0f ms after "
                                  "selection, beyond the clock's limit of %lu ms (2^32 - 1); "
                                  "take fewer frames or a higher --fps"
                                : "--frames %d at --fps %g puts the last frame %g ms after "
                                  "selection, beyond the clock's limit of %lu ms (2^32 - 1); "
                                  "take fewer frames or a higher --fps",
                  line.frames, line.fps, lastMs, static_cast<unsigned long>(UINT32_MAX));
    throw HostUsageError(text);
  }
}

#ifdef VELTRANE_CONFORM_PROCESS
// Does not use selectionOption: here --driver and --camera narrow the set of checks and go into
// ConformOptions, and options such as --set or --gain are refused as unknown.
void parseConform(Words& words, ConformOptions& conform) {
  bool timeoutGiven = false;
  while (!words.done()) {
    const std::string option = words.next();
    if (option == "--driver" || option == "--camera") {
      // A reference to the field this option fills, so the repeat and empty tests below serve both
      // names.
      std::string& name = option == "--driver" ? conform.driver : conform.camera;
      once(!name.empty(), option);
      name = words.value(option);
      if (name.empty()) throw HostUsageError(option + " needs a name");
    } else if (option == "--list") {
      once(conform.list, option);
      conform.list = true;
    } else if (option == "--filter") {
      once(!conform.filter.empty(), option);
      conform.filter = words.value(option);
      if (!conformFilterMatches(conform.filter))
        throw HostUsageError("--filter " + conform.filter + " matches no check (see conform --list)");
    } else if (option == "--junit") {
      once(!conform.junit.empty(), option);
      conform.junit = words.value(option);
      if (conform.junit.empty()) throw HostUsageError("--junit needs a file");
    } else if (option == "--timeout") {
      once(timeoutGiven, option);
      timeoutGiven = true;
      conform.timeoutSeconds = realNumber(option, words.value(option));
      // realNumber has already refused NaN and infinity, so these two comparisons settle the
      // range; exactly 86400 is accepted.
      if (conform.timeoutSeconds <= 0 || conform.timeoutSeconds > 86400)
        throw HostUsageError("--timeout takes seconds above 0, up to 86400");
    } else {
      unexpected("conform", option);
    }
  }
}
#endif

// ADDR:PORT, the address as a name, IPv4 or [IPv6].
void listenAddress(const std::string& text, HostCommandLine& line) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  // Strips the brackets, so that listenHost holds "::1". The size test keeps a lone "[" or "]"
  // from being cut, and "[]" becomes empty and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Also catches text without a colon, for which the host was set empty. This must come before the
  // port is cut out: with no colon, colon + 1 would wrap to 0 and the whole text would be read as
  // a port.
  if (host.empty())
    throw HostUsageError("--listen takes ADDR:PORT (127.0.0.1:8080), not \"" + text + "\"");
  line.listenHost = host;
  line.listenPort = static_cast<int>(wholeNumber("--listen's port", text.substr(colon + 1), 0, 65535));
}

// No option is required: the fields' defaults supply the address and the rate, and an empty camera
// name is left for the command to resolve.
void parseView(Words& words, HostCommandLine& line) {
  bool fpsGiven = false;
  bool listenGiven = false;
  while (!words.done()) {
    if (selectionOption(words, line.selection)) continue;
    const std::string option = words.next();
    if (option == "--listen") {
      once(listenGiven, option);
      listenGiven = true;
      listenAddress(words.value(option), line);
    } else if (option == "--fps") {
      once(fpsGiven, option);
      fpsGiven = true;
      line.fps = framesASecond(option, words.value(option));
      // Narrows what framesASecond accepts, for this command only; both ends, 0.1 and 240, are
      // allowed.
      if (line.fps < 0.1 || line.fps > 240)
        throw HostUsageError("view's --fps takes 0.1 to 240 frames a second");
    } else if (option == "--help") {
      line.command = HostCommand::help;
      // Returns at once, so words after --help are not read and can't cause an error.
      return;
    } else if (option == "--virtual-clock") {
      once(line.virtualClock, option);
      line.virtualClock = true;
    } else {
      unexpected("view", option);
    }
  }
}
// Reads its own --camera rather than going through selectionOption, since here the option may
// repeat and each name is appended. --listen repeats likewise, and both lists keep the order of
// the command line.
void parseServe(Words& words, HostCommandLine& line) {
  bool fpsGiven = false;
  while (!words.done()) {
    const std::string option = words.next();
    if (option == "--camera") {
      line.serveCameras.push_back(words.value(option));
      if (line.serveCameras.back().empty()) throw HostUsageError("--camera needs a camera name");
    } else if (option == "--listen") {
      line.serveListen.push_back(words.value(option));
      if (line.serveListen.back().empty()) throw HostUsageError("--listen needs an address");
    } else if (option == "--fps") {
      once(fpsGiven, option);
      fpsGiven = true;
      line.fps = framesASecond(option, words.value(option));
    } else if (option == "--virtual-clock") {
      once(line.virtualClock, option);
      line.virtualClock = true;
    } else {
      unexpected("serve", option);
    }
  }
}
}  // namespace

HostCommandLine parseCommandLine(int argc, const char* const* argv) {
  Words words(argc, argv);
  HostCommandLine line;
  // Options for the program as a whole count only before the command. The first word without a
  // leading "--" ends the loop, so a --root after the command goes to that command's parser, which
  // refuses it as unknown.
  while (!words.done() && words.peek().rfind("--", 0) == 0) {
    const std::string option = words.next();
    if (option == "--root") {
      once(line.root.has_value(), option);
      line.root = words.value(option);
      if (line.root->empty()) throw HostUsageError("--root needs a directory");
    } else if (option == "--module") {
      line.modules.push_back(words.value(option));
      if (line.modules.back().empty()) throw HostUsageError("--module needs a file");
    } else if (option == "--help") {
      line.command = HostCommand::help;
      // Leaves before the test for a missing command, so --help and --version work alone.
      return line;
    } else if (option == "--version") {
      line.command = HostCommand::version;
      return line;
    } else {
      throw HostUsageError("unknown option: " + option);
    }
  }
  if (words.done()) throw HostUsageError("no command given");

  const std::string command = words.next();
  // "-h" arrives here as a command because the loop above stops at a single dash.
  if (command == "help" || command == "-h") {
    line.command = HostCommand::help;
  } else if (command == "drivers") {
    line.command = HostCommand::drivers;
    parseListing(words, line, command);
  } else if (command == "cameras") {
    line.command = HostCommand::cameras;
    parseListing(words, line, command);
  } else if (command == "check") {
    line.command = HostCommand::check;
    if (!words.done()) unexpected(command, words.next());
  } else if (command == "snap") {
    line.command = HostCommand::snap;
    parseSnap(words, line);
  } else if (command == "grab") {
    line.command = HostCommand::grab;
    parseGrab(words, line);
  } else if (command == "conform") {
    line.command = HostCommand::conform;
#ifdef VELTRANE_CONFORM_PROCESS
    parseConform(words, line.conform);
#else
    // The kit's own program reads its options from the same words.
    return line;
#endif
  } else if (command == "view") {
    line.command = HostCommand::view;
    parseView(words, line);
  } else if (command == "new-driver") {
    line.command = HostCommand::newDriver;
    // NAME and DIR are positional: the first word is the name, the second, if there is one, the
    // folder, and a third is refused.
    if (words.done()) throw HostUsageError("new-driver needs the driver's NAME");
    line.driverName = words.next();
    if (!words.done()) line.driverFolder = words.next();
    if (!words.done()) unexpected(command, words.next());
  } else if (command == "serve") {
    line.command = HostCommand::serve;
    parseServe(words, line);
  } else {
    throw HostUsageError("unknown command: " + command);
  }
  return line;
}

namespace {
// The indent puts the module files in the column where the option descriptions of the usage text
// start. Each line brings its own newline, the "(none found)" line too, so the caller adds none.
std::string defaultModuleLines() {
  std::string lines;
  for (const std::string& module : veltrane::defaultModules())
    lines += "                  " + module + "\n";
  return lines.empty() ? "                  (none found)\n" : lines;
}
}  // namespace

const char* usageText() {
  // Static because the function returns a pointer into this string, which has to stay valid after
  // the return. It is built once, on the first call, so the default root and modules shown are
  // those found then. The first literal is wrapped in std::string because + does not join two
  // character pointers.
  static const std::string text =
      std::string(
      "usage: veltrane [--root DIR] [--module FILE]... COMMAND [OPTIONS]\n"
      "       veltrane --version\n"
      "\n"
      "  --root DIR      installation root; default $VELTRANE_PATH, else the root\n"
      "                  beside the program: ") + veltrane::defaultRoot() + "\n" +
      "  --module FILE   load this module file instead of the default ones; may repeat;\n"
      "                  a bare NAME.so is ./NAME.so.\n"
      "                  Default: this host's configuration's modules beside the\n"
      "                  program and in each folder of $VELTRANE_MODULE_PATH:\n" +
      defaultModuleLines() +
      "\n"
      "commands:\n"
      "  drivers [--json]   registered drivers: display name, module file\n"
      "  cameras [--json]   every driver's cameras: name, kind, width x height, depth,\n"
      "                     frame bytes, gain, offset, parameter values\n"
      "  check              the installation: camera definition files and, for each camera,\n"
      "                     what its driver finds about it (a layout that makes every\n"
      "                     frame fail, the files it reads) and whether the driver\n"
      "                     selects it; exit status 1 if anything is wrong\n"
      "  snap SELECT [--elapsed-ms MS] --out FILE\n"
      "                     one frame, MS milliseconds after selection (default 0), to FILE:\n"
      "                     .raw (the frame's bytes), .pgm, .ppm, .png or .tif\n"
      "  grab SELECT --frames N [--fps F] [--realtime] [--out PATTERN] [--stack FILE.tif]\n"
      "       [--sheet FILE.png] [--metadata FILE.jsonl] [--jobs J] [--png-level L]\n"
      "       [--tiff-compression none|deflate|lzw|zstd]\n"
      "                     N frames; frame k is made floor(k x 1000 / F) ms after selection\n"
      "                     (F default 30) and written to PATTERN, whose one integer\n"
      "                     conversion takes k (out/frame%03d.png, .raw, .pgm, .ppm, .tif);\n"
      "                     --realtime paces the frames at F a second on the system clock\n"
      "                     (--frames 0: until Ctrl-C); --stack writes every frame as a\n"
      "                     page of one TIFF; --sheet tiles them all into one PNG;\n"
      "                     --metadata writes one JSON line a frame; J encoders write frames\n"
      "                     at once (default: one a core); --png-level L compresses PNG\n"
      "                     frames from 0 (stored) to 9 (smallest; default " +
      std::to_string(veltrane::defaultPngLevel) + "); Ctrl-C ends it\n"
      "                     after the frame in hand and those queued (exit status 130)\n"
      "  conform [--driver NAME] [--camera NAME] [--list] [--filter PATTERN] [--junit FILE]\n"
      "          [--timeout S]\n"
      "                     the conformance kit: every check on every driver and camera of\n"
      "                     the modules, each in a process of its own stopped after S seconds\n"
      "                     (default 10); one PASS, FAIL or SKIP line each, then the counts;\n"
      "                     --filter takes check names with * wildcards, comma-separated;\n"
      "                     --list says what each check means; --junit also writes JUnit XML;\n"
      "                     exit status 1 if a check failed\n"
      "  view [SELECT] [--listen ADDR:PORT] [--fps F] [--virtual-clock]\n"
      "                     the live view in a browser, served on ADDR:PORT (default\n"
      "                     127.0.0.1:8080; port 0 picks a free one) until SIGINT or\n"
      "                     SIGTERM (a second one ends it at once); prints the page's URL.\n"
      "                     SELECT's camera (default the first) at F frames a second\n"
      "                     (0.1 to 240, default 30) on the system clock; --virtual-clock\n"
      "                     gives a repeatable view: frame k is the one snap makes at\n"
      "                     --elapsed-ms floor(k x 1000 / F), paced at F a second\n"
      "  new-driver NAME [DIR]\n"
      "                     writes a driver project into DIR (default ./NAME, which must not\n"
      "                     exist): NAME.cpp with one 8-bit grey camera, NAME.cam,\n"
      "                     CMakeLists.txt for this SDK, and a README with the commands to\n"
      "                     build, run, check and install it\n"
      "  serve [--camera NAME]... [--listen ADDR]... [--fps F] [--virtual-clock]\n"
      "                     each camera (default every camera of every driver) as a GigE\n"
      "                     Vision device on its own address (default 127.0.0.1, 127.0.0.2,\n"
      "                     ...; addresses after the last given count up from it) until\n"
      "                     SIGINT or SIGTERM; prints each device's address, camera and\n"
      "                     serial. F (default 30) is AcquisitionFrameRate's first value;\n"
      "                     --virtual-clock makes frame k at floor(k x 1000 / F) ms after\n"
      "                     selection, as grab --fps F does\n"
      "\n"
      "SELECT = --camera NAME [--driver NAME] [--set PARAM=VALUE]... [--gain G[,G,G]]\n"
      "         [--offset O[,O,O]]\n"
      "  --set PARAM=VALUE  sets a camera parameter before the camera is selected\n"
      "  --gain, --offset   one value for all channels, or one for each channel\n"
      "\n"
      "exit status: 0 done, 1 an error (one line on stderr), 2 a wrong command line\n";
  return text.c_str();
}

bool parseCommandLineOrTell(int argc, const char* const* argv, HostCommandLine& line) {
  try {
    // Assigned only when parsing succeeds: after a refusal `line` still holds what the caller put
    // there. Exceptions other than HostUsageError pass through to the caller.
    line = parseCommandLine(argc, argv);
    return true;
  } catch (const HostUsageError& wrong) {
    std::fprintf(stderr, "veltrane: %s\n\n%s", wrong.what(), usageText());
    return false;
  }
}
