// make(): reading the camera definition file into cameras.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "FrameGrabberFixture.h"

namespace {
// Joins `times` copies of `piece`; zero or a negative count gives an empty string. The nesting
// cases build long keys with it: "a" followed by repeated(".a", 39999) is one dotted key of 40,000
// parts.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Several tests rely on the order, names and values here. The first camera sets only the keys it
// must, so it shows the defaults; the second sets every optional key; the third gives a single
// gain. Header is written as text on purpose, to show that an integer parameter accepts "16" as
// well as 16.
const char kGoodFile[] = R"(# three cameras
[[camera]]
name = "Grey 8-bit"
color-type = 1
width = 64
height = 48
depth = 8

[[camera]]
name = "Colour"
color-type = 2
storage = 3
width = 8
height = 4
depth = 8
buffer-size = 200
gain = [1.5, 2, 2.5]
offset = -4
[camera.parameters]
Speed = 30
File = "colour.raw"
Header = "16"

[[camera]]
name = "Grey 12-bit"
color-type = 1
width = 10
height = 3
depth = 12
gain = [0.5]
)";

class CameraFileTest : public FrameGrabberTest {
protected:
  // The argument of the "badCameraFileE" that make raises on `text`.
  std::string refusal(const std::string& text) {
    // Filled by the second callback, which copies the argument out as a plain string. If make
    // raises nothing it stays empty, and the callers' checks on position and wording then fail
    // too.
    std::string argument;
    std::string key = raisedKey([&] { make(text); },
                                [&](const QorException& e) { argument = e.argument().string().str(); });
    // An EXPECT, since googletest's fatal ASSERT macros work only in functions that return void,
    // and this one returns the argument.
    EXPECT_EQ("badCameraFileE", key);
    return argument;
  }
  // Must stay the same as the default file name in the fixture's write(), because the expected
  // messages begin with this path.
  std::string path() const { return (directory / "Sample.cam").string(); }
};

TEST_F(CameraFileTest, GoodFileGivesEveryCameraItsValuesAndTheDefaultsForTheRest) {
  make(kGoodFile);
  // Fatal, because the checks below index cameras 0 to 2.
  ASSERT_EQ(3, acquisition->cameraCount());

  QorCamera& grey = acquisition->cameraAt(0);
  EXPECT_EQ("Grey 8-bit", grey.name().string().str());
  EXPECT_EQ(1, grey.colorType());
  EXPECT_EQ(1, grey.storage());
  EXPECT_EQ(64, grey.size(0));
  EXPECT_EQ(48, grey.size(1));
  EXPECT_EQ(8, grey.depth(0));
  // Without buffer-size the frame size follows from the layout: one sample per pixel and one byte
  // per sample give 3072 bytes.
  EXPECT_EQ(64 * 48, grey.bufferSize());
  // Even a grey camera answers for every channel; with neither key given, gain is 1 and offset 0,
  // which leave a sample unchanged.
  for (QorLong k = 0; k < QorCamera::channels; ++k) {
    EXPECT_EQ(1.0f, grey.gain(k));
    EXPECT_EQ(0.0f, grey.offset(k));
  }
  // The file sets no parameters for this camera, so these are the defaults the fixture declared:
  // 0, empty text and 0.
  EXPECT_EQ(0, intValue(grey, "Speed"));
  EXPECT_EQ("", textValue(grey, "File"));
  EXPECT_EQ(0, intValue(grey, "Header"));

  QorCamera& colour = acquisition->cameraAt(1);
  EXPECT_EQ("Colour", colour.name().string().str());
  EXPECT_EQ(2, colour.colorType());
  EXPECT_EQ(3, colour.storage());
  EXPECT_EQ(200, colour.bufferSize());  // given, more than 8 x 4 x 3
  EXPECT_EQ(1.5f, colour.gain(0));
  EXPECT_EQ(2.0f, colour.gain(1));
  EXPECT_EQ(2.5f, colour.gain(2));
  // offset was given as the plain number -4, not as a list, and holds for every channel.
  for (QorLong k = 0; k < QorCamera::channels; ++k) EXPECT_EQ(-4.0f, colour.offset(k));
  EXPECT_EQ(30, intValue(colour, "Speed"));
  EXPECT_EQ("colour.raw", textValue(colour, "File"));
  EXPECT_EQ(16, intValue(colour, "Header"));  // text goes through setValue too

  // Depth 12 takes two bytes a sample; a list of one gain serves every channel.
  QorCamera& deep = acquisition->cameraAt(2);
  EXPECT_EQ(10 * 3 * 2, deep.bufferSize());
  for (QorLong k = 0; k < QorCamera::channels; ++k) EXPECT_EQ(0.5f, deep.gain(k));
}

TEST_F(CameraFileTest, DefaultFrameSizeCountsThreeSamplesForColourAndWholeBytesPerSample) {
  // All cases have 5 x 4 = 20 pixels. Depths 8 and 9 sit on either side of the step from one byte
  // to two, and depth 1 still takes a whole byte. Colour at depth 16 gives 20 x 3 samples x 2
  // bytes = 120.
  const struct {
    int colorType, depth;
    QorLong frameBytes;
  } kCases[] = {{1, 1, 20}, {1, 8, 20}, {1, 9, 40}, {1, 16, 40}, {2, 8, 60}, {2, 16, 120}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("color-type " + std::to_string(c.colorType) + ", depth " + std::to_string(c.depth));
    // Each round overwrites the same file, and a successful make replaces the earlier cameras, so
    // index 0 is the camera just defined.
    make("[[camera]]\nname = \"A\"\nwidth = 5\nheight = 4\ncolor-type = " + std::to_string(c.colorType) +
         "\ndepth = " + std::to_string(c.depth) + "\n");
    EXPECT_EQ(c.frameBytes, acquisition->cameraAt(0).bufferSize());
  }
}

// A frame size below what the layout uses is accepted as given: frames of such
// a camera are refused when they are made, not its definition.
TEST_F(CameraFileTest, FrameSizeBelowTheLayoutIsKeptAsGiven) {
  // The layout uses 5 x 4 x 1 = 20 bytes, so 19 is the largest size that falls short. An explicit
  // 0 must also come back as 0 and not be taken for an absent key.
  for (QorLong bytes : {0, 1, 19}) {
    SCOPED_TRACE(bytes);
    make("[[camera]]\nname = \"A\"\nwidth = 5\nheight = 4\ncolor-type = 1\ndepth = 8\nbuffer-size = " +
         std::to_string(bytes) + "\n");
    EXPECT_EQ(bytes, acquisition->cameraAt(0).bufferSize());
  }
}

// Every refusal names the file, the line and column of the fault and what is
// wrong with it.
TEST_F(CameraFileTest, RefusalsNameTheLineAndColumnOfTheFault) {
  // A camera with every required key, to which a case adds or replaces lines.
  const std::string head = "[[camera]]\nname = \"A\"\ncolor-type = 1\n";
  const std::string body = "width = 4\nheight = 2\ndepth = 8\n";
  const std::string good = head + body;
  // Lines and columns count from 1. A bad value is reported where the value starts, as in "width =
  // 0" at column 9; an unknown key where the key starts; and a required key that is absent at the
  // [[camera]] header, since it has no place of its own.
  const struct {
    const char* fault;
    // Most cases hold a single fault, so that no other refusal can come first. The last one lacks
    // both height and depth and expects height to be reported, which fixes the order of those two
    // checks.
    std::string text;
    // For the nesting cases this is the first dot that goes past 64 levels. In "a.a.a..." dot k
    // stands at column 2k, so column 130 is the 65th dot. The header's depth counts as well: under
    // a header with 40 dots the keys are already refused at their 24th dot, column 48.
    int line, column;
    // A part of the message, not the whole, so the wording around it may change without breaking
    // the case.
    const char* says;
  } kCases[] = {
      {"syntax error", head + "width = 4\nheight = \n", 5, 10, "expected value"},
      {"unterminated string", "[[camera]]\nname = \"A\n", 2, 10, "Error while parsing string"},
      {"key defined twice", good + "width = 5\n", 7, 9, "cannot redefine existing integer 'width'"},
      {"no camera at all", "# nothing\n", 1, 1, "defines no camera"},
      {"empty camera list", "camera = []\n", 1, 10, "camera list is empty"},
      {"camera as a plain table", "[camera]\nname = \"A\"\n", 1, 1, "[[camera]] tables"},
      {"unknown top-level key", "title = \"x\"\n" + good, 1, 1, "unknown key \"title\""},
      {"misspelt camera key", head + "widht = 4\nheight = 2\ndepth = 8\n", 4, 1, "did you mean \"width\""},
      {"unknown camera key", good + "colour = 1\n", 7, 1, "unknown camera key \"colour\""},
      {"missing name", "# x\n[[camera]]\ncolor-type = 1\n" + body, 2, 1, "without a name"},
      {"name not a string", "[[camera]]\nname = 7\ncolor-type = 1\n" + body, 2, 8, "must be a string"},
      {"empty name", "[[camera]]\nname = \"\"\ncolor-type = 1\n" + body, 2, 8, "must not be empty"},
      {"duplicate name", good + "\n" + good, 9, 8, "a second camera named \"A\" (the first is at line 2)"},
      {"missing color-type", "[[camera]]\nname = \"A\"\n" + body, 1, 1, "camera \"A\": no color-type"},
      {"color-type 3", "[[camera]]\nname = \"A\"\ncolor-type = 3\n" + body, 3, 14, "from 1 to 2, not 3"},
      {"color-type as text", "[[camera]]\nname = \"A\"\ncolor-type = \"grey\"\n" + body, 3, 14,
       "must be an integer, not a string"},
      {"storage 4", good + "storage = 4\n", 7, 11, "storage must be from 1 to 3"},
      {"missing width", head + "height = 2\ndepth = 8\n", 1, 1, "no width"},
      {"missing height", head + "width = 4\ndepth = 8\n", 1, 1, "no height"},
      {"missing depth", head + "width = 4\nheight = 2\n", 1, 1, "no depth"},
      {"width 0", head + "width = 0\nheight = 2\ndepth = 8\n", 4, 9, "not 0"},
      {"negative height", head + "width = 4\nheight = -2\ndepth = 8\n", 5, 10, "not -2"},
      {"width beyond 32 bits", head + "width = 3000000000\nheight = 2\ndepth = 8\n", 4, 9, "2147483647"},
      {"width as a float", head + "width = 4.0\nheight = 2\ndepth = 8\n", 4, 9,
       "not a floating-point number"},
      {"depth 0", head + "width = 4\nheight = 2\ndepth = 0\n", 6, 9, "from 1 to 16"},
      {"depth 17", head + "width = 4\nheight = 2\ndepth = 17\n", 6, 9, "from 1 to 16"},
      // 2^16 x 2^15 bytes is 2^31, one past the largest 32-bit size.
      {"grey frame one byte too large", head + "width = 65536\nheight = 32768\ndepth = 8\n", 1, 1,
       "does not fit the framework's 32-bit size"},
      // Fits when counted in pixels, not when counted in bytes.
      {"colour frame too large",
       "[[camera]]\nname = \"A\"\ncolor-type = 2\nwidth = 30000\nheight = 30000\ndepth = 8\n", 1, 1,
       "does not fit"},
      // Multiplied out without care, these overflow 64 bits and wrap to a small size.
      {"largest dimensions",
       "[[camera]]\nname = \"A\"\ncolor-type = 2\nwidth = 2147483647\nheight = 2147483647\n"
       "depth = 16\n",
       1, 1, "does not fit"},
      {"negative buffer-size", good + "buffer-size = -1\n", 7, 15, "from 0 to 2147483647, not -1"},
      {"buffer-size beyond 32 bits", good + "buffer-size = 2147483648\n", 7, 15, "not 2147483648"},
      {"two gains", good + "gain = [1, 2]\n", 7, 8, "gain must list 1 or 3 numbers, not 2"},
      {"gain as text", good + "gain = \"1\"\n", 7, 8, "gain must be a number, not a string"},
      {"gain list holding text", good + "gain = [1, \"2\", 3]\n", 7, 12, "must be a number"},
      {"infinite offset", good + "offset = inf\n", 7, 10, "offset must be a finite number"},
      {"gain beyond float", good + "gain = 1e39\n", 7, 8, "finite number"},
      {"parameters not a table", good + "parameters = 5\n", 7, 14, "parameters must be a table"},
      {"undeclared parameter", good + "[camera.parameters]\nSpeed = 1\nSped = 2\n", 9, 1,
       "the driver declares no parameter \"Sped\" (did you mean \"Speed\"?); it declares Speed, File, "
       "Header"},
      {"value setValue refuses", good + "[camera.parameters]\nSpeed = \"fast\"\n", 8, 9,
       "camera \"A\": bad parameter value: Speed = \"fast\" is not a 32-bit integer"},
      {"parameter value of no usable type", good + "[camera.parameters]\nHeader = 1.5\n", 8, 10,
       "parameter \"Header\" must be an integer or a string, not a floating-point number"},
      // The parser recurses for each level: 40,000 would overflow the stack.
      {"dotted keys 40,000 deep", "a" + repeated(".a", 39999) + " = 1\n", 1, 130,
       "keys and tables nest more than 64 levels deep"},
      {"a table header 100 deep", good + "[" + repeated("a.", 100) + "a]\n", 7, 129,
       "nest more than 64"},
      {"dotted keys in an inline table", good + "x = {" + repeated("a.", 100) + "a = 1}\n", 7, 131,
       "nest more than 64"},
      {"deep keys under a deep header",
       good + "[" + repeated("b.", 40) + "b]\n" + repeated("c.", 40) + "c = 1\n", 8, 48,
       "nest more than 64"},
      {"fault in the second camera", good + "\n[[camera]]\nname = \"B\"\ncolor-type = 1\nwidth = 4\n", 8, 1,
       "camera \"B\": no height"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    const std::string argument = refusal(c.text);
    // The prefix has the form path:line:column, as compilers write it, followed by a colon and a
    // space.
    const std::string where = path() + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
    // Comparing only the leading part ties the position to the start of the message; substr also
    // copes with an argument shorter than the prefix. The whole argument is printed on failure.
    EXPECT_EQ(where, argument.substr(0, where.size())) << argument;
    EXPECT_NE(std::string::npos, argument.find(c.says)) << argument;
    // No case may leave a camera behind, not even the one whose first camera is complete and whose
    // second is at fault. If a file were wrongly accepted, its camera would remain and the
    // following cases would fail here too.
    EXPECT_EQ(0, acquisition->cameraCount());
  }
}

// Dots inside strings and comments open no level.
TEST_F(CameraFileTest, DotsInStringsAndCommentsAreNoNesting) {
  // 200 is well over the limit of 64, so counting the dots of the comment, the quoted name or the
  // literal string would get the file refused. The decimal points in gain must not count either.
  const std::string dots = repeated(".", 200);
  make("# " + dots + "\n[[camera]]\nname = \"" + dots + "\"\ncolor-type = 1\nwidth = 4\n"
       "height = 2\ndepth = 8\ngain = [1.5, 2.5, 3.5]\n[camera.parameters]\nFile = '" + dots +
       "'\n");
  ASSERT_EQ(1, acquisition->cameraCount());
  EXPECT_EQ(dots, acquisition->cameraAt(0).name().string().str());
}

// Opened as any file, a FIFO waits for a writer for ever.
TEST_F(CameraFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = (directory / "fifo.cam").string();
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // make runs on a thread of its own, so that a blocking open shows up as a timeout here and does
  // not hang the whole test program.
  auto made = std::async(std::launch::async, [&] {
    std::string argument;
    const std::string key =
        raisedKey([&] { acquisition->make(QorString(fifo.c_str())); },
                  [&](const QorException& e) { argument = e.argument().string().str(); });
    return key + " " + argument;
  });
  // The 60 seconds are only an upper bound; a prompt refusal ends the wait at once.
  if (made.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Opening the write end lets a reader blocked in open continue, and closing it gives that
    // reader end of file. Without this, get() below would wait for ever. O_NONBLOCK keeps this
    // open from blocking in turn if no reader is there.
    ADD_FAILURE() << "make waits for a writer";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
  }
  // get() waits for the thread to end, which must happen before the locals it holds by reference
  // go away. The position is 1:1 because the fault lies with the file as a whole, not with a place
  // in its text.
  EXPECT_EQ("badCameraFileE " + fifo + ":1:1: cannot read: a FIFO, not a regular file", made.get());
}

TEST_F(CameraFileTest, UnreadableFileIsRefusedNamingIt) {
  // On Linux a directory can be opened for reading and only the read fails, hence "cannot read"
  // for it but "cannot open" for a path that does not exist.
  std::filesystem::create_directory(directory / "folder.cam");
  const struct {
    const char* fault;
    std::string path;
    const char* says;
  } kCases[] = {
      {"missing file", (directory / "missing.cam").string(), "cannot open: No such file or directory"},
      {"directory", (directory / "folder.cam").string(), "cannot read: Is a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    std::string argument;
    EXPECT_EQ("badCameraFileE",
              raisedKey([&] { acquisition->make(QorString(c.path.c_str())); },
                        [&](const QorException& e) { argument = e.argument().string().str(); }));
    // The whole argument is compared here, including the system's own error text.
    EXPECT_EQ(c.path + ":1:1: " + c.says, argument);
  }
}

// The fault sits in the last camera, after the others were already built.
TEST_F(CameraFileTest, RefusedFileLeavesCamerasAndSelectionAsTheyWere) {
  make(kGoodFile);
  acquisition->setCamera(QorString("Colour"));
  // The address is kept so that the checks below can tell the same camera from a rebuilt one with
  // equal values.
  QorCamera* colour = &acquisition->camera();

  // The appended camera repeats the first one's name and has no color-type, so the file is refused
  // only after three complete definitions.
  EXPECT_EQ("badCameraFileE",
            raisedKey([&] { make(std::string(kGoodFile) + "\n[[camera]]\nname = \"Grey 8-bit\"\n"); }));
  ASSERT_EQ(3, acquisition->cameraCount());
  EXPECT_EQ(colour, &acquisition->cameraAt(1));
  EXPECT_EQ(colour, &acquisition->camera());
  EXPECT_EQ(30, intValue(*colour, "Speed"));
}

// The old cameras are gone, so no old one may stay current.
TEST_F(CameraFileTest, RemakeOffersTheNewCamerasAndClearsTheSelection) {
  make(kGoodFile);
  acquisition->setCamera(QorString("Grey 8-bit"));
  make("[[camera]]\nname = \"Other\"\ncolor-type = 1\nwidth = 2\nheight = 2\ndepth = 8\n");

  // With nothing selected hasCamera gives 0 and camera() raises, whereas findCamera answers an
  // unknown name with a null pointer.
  EXPECT_EQ(0, acquisition->hasCamera());
  EXPECT_RAISES("noCameraE", acquisition->camera());
  ASSERT_EQ(1, acquisition->cameraCount());
  EXPECT_EQ(nullptr, acquisition->findCamera(QorString("Grey 8-bit")));
  acquisition->setCamera(QorString("Other"));
  // 2 x 2 pixels of one byte each.
  EXPECT_EQ(4, acquisition->camera().bufferSize());
}

TEST_F(CameraFileTest, EveryCameraHasItsOwnCopyOfEachDeclaredParameter) {
  make(kGoodFile);
  QorCamera& grey = acquisition->cameraAt(0);
  QorCamera& colour = acquisition->cameraAt(1);
  // Index 0 is Speed because the fixture adds it first; the ASSERT below guards that order.
  QorParam& declared = acquisition->camParameter(0);
  ASSERT_EQ("Speed", declared.name().string().str());
  EXPECT_NE(&declared, &grey.getParam(QorString("Speed")));
  EXPECT_NE(&grey.getParam(QorString("Speed")), &colour.getParam(QorString("Speed")));

  // Changing one camera's copy must reach neither the other camera, which keeps the file's 30, nor
  // the declaration, which keeps 0.
  grey.getParam(QorString("Speed")).setValue(QorString("99"));
  EXPECT_EQ(30, intValue(colour, "Speed"));
  EXPECT_EQ(0, dynamic_cast<QorIntParam&>(declared).value());

  // A declared default changed later reaches only cameras built afterwards.
  declared.setValue(QorString("5"));
  // Has to come before the next make, which replaces the cameras that grey and colour refer to.
  // That is why the last check fetches camera 0 anew.
  EXPECT_EQ(99, intValue(grey, "Speed"));
  make(kGoodFile);
  // The file gives this camera no Speed, so the changed default 5 shows through; the second camera
  // would still read 30.
  EXPECT_EQ(5, intValue(acquisition->cameraAt(0), "Speed"));
}

TEST_F(CameraFileTest, MakeEntersItsProbeWithThePathBeforeReading) {
  // Static, because the observer lambda captures nothing and so cannot use an ordinary local.
  // Being static it also outlives a run of the test, hence the clear() when tests are repeated.
  static std::vector<std::string> calls;
  calls.clear();
  QorProbe::setObserver(
      [](const char* call, const char* detail) { calls.push_back(std::string(call) + " " + detail); });
  // Opening this path fails, so a recorded call proves that the probe is entered before the file
  // is opened.
  const std::string missing = (directory / "missing.cam").string();
  EXPECT_EQ("badCameraFileE", raisedKey([&] { acquisition->make(QorString(missing.c_str())); }));
  EXPECT_EQ(std::vector<std::string>{"make " + missing}, calls);

  make(kGoodFile);
  // The next file holds only a comment, which make refuses with "badCameraFileE" once it reads it.
  // Getting "injectedFaultE" instead shows that the probe comes first, and the three earlier
  // cameras must survive.
  QorProbe::failAt("make", 1);
  EXPECT_RAISES("injectedFaultE", make("# an empty file would be refused if it were read\n"));
  EXPECT_EQ(3, acquisition->cameraCount());
}

// Gain is a camera key, not one of the declared parameters, so getParam does not find it.
TEST_F(CameraFileTest, GetParamOfAnUndeclaredNameRaisesNamingItAndTheCamera) {
  make(kGoodFile);
  std::string argument;
  EXPECT_EQ("noSuchParamE",
            raisedKey([&] { acquisition->cameraAt(1).getParam(QorString("Gain")); },
                      [&](const QorException& e) { argument = e.argument().string().str(); }));
  EXPECT_EQ("Gain (camera \"Colour\")", argument);
}

// toml++ 3.3 runs into undefined behaviour when it asks whether a character
// from U+00A1 on is whitespace, so the reader hands it every character from
// U+0080 to U+FFFF moved into a private-use plane and moves back what it reads.
// Catches a character that comes back changed, a refusal at another place or
// naming the moved character, and a moved character taken for the real one.
TEST_F(CameraFileTest, NonAsciiCharactersAreReadAsWrittenAndRefusedWhereTomlRefusesThem) {
  // Unlike the body in the refusal test this begins with color-type, since each case writes its
  // own header and name.
  const std::string body = "color-type = 1\nwidth = 4\nheight = 2\ndepth = 8\n";
  // The characters cover UTF-8 lengths of one to four bytes. The emoji lies above U+FFFF and so is
  // not moved at all, while its neighbours in the same string are.
  const struct {
    const char* where;
    std::string text;
    const char* name;
    // The expected File parameter; empty means the case does not set it and the declared default
    // shows.
    const char* file;
  } kAccepted[] = {
      {"basic string and comment", "# Größe\n[[camera]] # caméra\nname = \"Caméra\"\n" + body, "Caméra", ""},
      {"literal string, three and four bytes", "[[camera]]\nname = 'Ü Ϛ 中 😀'\n" + body, "Ü Ϛ 中 😀", ""},
      {"escapes", "[[camera]]\nname = \"\\u00e9\\u4E2D\"\n" + body, "é中", ""},
      {"multi-line, first after a line-ending backslash",
       "[[camera]]\nname = \"\"\"\\\n   é\"\"\"\n" + body, "é", ""},
      {"byte order mark", "\xEF\xBB\xBF[[camera]]\nname = \"B\"\n" + body, "B", ""},
      {"parameter value", "[[camera]]\nname = \"P\"\n" + body + "[camera.parameters]\nFile = \"ñ.raw\"\n", "P",
       "ñ.raw"},
  };
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.where);
    make(c.text);
    ASSERT_EQ(1, acquisition->cameraCount());
    QorCamera& camera = acquisition->cameraAt(0);
    EXPECT_EQ(c.name, camera.name().string().str());
    // Read through getValue, which needs no cast to the parameter's own type.
    QorString file;
    camera.getParam(QorString("File")).getValue(file);
    EXPECT_EQ(c.file, file.string().str());
  }

  const struct {
    const char* where;
    // The last case holds U+F00E9, exactly what U+00E9 becomes when 0xF0000 is added. Accepted, it
    // would be moved back and read as an "é" nobody wrote, so the range is refused in the input.
    std::string text;
    int line, column;
    const char* says;
  } kRefused[] = {
      {"after a table header", "[[camera]]\xCF\x9A" "ame = \"A\"\n" + body, 1, 11, "saw '\xCF\x9A'"},
      {"in a bare key", "[[camera]]\nnäme = \"A\"\n" + body, 2, 2, "saw 'ä'"},
      {"after a value", "[[camera]]\nname = \"A\"\n" + body + "buffer-size = 3é\n", 7, 16, "saw 'é'"},
      {"escaped", "[[camera]]\nname = \"\"\"\\é\"\"\"\n" + body, 2, 12, "'\\é'"},
      {"undeclared parameter", "[[camera]]\nname = \"A\"\n" + body + "[camera.parameters]\n\"Spéed\" = 1\n", 8, 1,
       "no parameter \"Spéed\" (did you mean \"Speed\"?)"},
      {"written as an escape in the message", "[[camera]]\r\xC3\xA9\n" + body, 1, 12, "saw '\\u00E9'"},
      {"a character of the private-use range itself", "[[camera]]\nname = \"A\xF3\xB0\x83\xA9\"\n" + body, 2, 10,
       "U+F0080 to U+FFFFF"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.where);
    const std::string argument = refusal(c.text);
    const std::string at = path() + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
    // A find result of 0 means the argument starts with this position.
    EXPECT_EQ(0u, argument.find(at)) << argument;
    EXPECT_NE(std::string::npos, argument.find(c.says)) << argument;
    EXPECT_EQ(std::string::npos, argument.find("\\U000F")) << "a moved character in the message";
  }
}
}  // namespace
