// QorSample1Acq's construction as the framework sees it, and camera selection:
// where the test image is found, what the store holds, and that a refused
// selection changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DriverFixture.h"

namespace {

std::vector<std::string>& probeLog() {
  static std::vector<std::string> calls;
  return calls;
}

void logProbe(const char* call, const char* detail) {
  probeLog().push_back(std::string(call) + " " + detail);
}

class ConstructionTest : public DriverFixture {
protected:
  void SetUp() override {
    DriverFixture::SetUp();
    cameraFile = (root / "Drivers/Sample/Sample.cam").string();
    const std::string text =
        "[[camera]]\n"
        "name = \"Grey 8-bit\"\n"
        "color-type = 1\n"
        "width = 4\n"
        "height = 1\n"
        "depth = 8\n"
        "[camera.parameters]\n"
        "Speed = 1000\n"
        "File = \"grey.raw\"\n"
        "Header = 2\n";
    writeFile("Drivers/Sample/Sample.cam", Bytes(text.begin(), text.end()));
    probeLog().clear();
  }

  std::string cameraFile;
};

TEST_F(ConstructionTest, FrameworkSeesCapabilityThenSpeedFileHeaderThenMake) {
  QorProbe::setObserver(logProbe);
  QorTSmartP<QorSample1Acq> made(new QorSample1Acq(QorString(cameraFile.c_str())));
  QorProbe::setObserver(nullptr);

  EXPECT_EQ((std::vector<std::string>{"setAcqCap ", "addCamParameter Speed", "addCamParameter File",
                                      "addCamParameter Header", "make " + cameraFile}),
            probeLog());
  EXPECT_EQ(3u, made->acqCapabilities());
  ASSERT_EQ(3, made->camParameterCount());
  auto* speed = dynamic_cast<QorIntParam*>(&made->camParameter(0));
  auto* file = dynamic_cast<QorStringParam*>(&made->camParameter(1));
  auto* header = dynamic_cast<QorIntParam*>(&made->camParameter(2));
  ASSERT_TRUE(speed && file && header) << "Speed and Header integers, File text";
  EXPECT_EQ(0, speed->value());
  EXPECT_STREQ("", file->value());
  EXPECT_EQ(0, header->value());

  // Nothing loaded, nothing bound, not grabbing.
  EXPECT_EQ(0, made->image().size());
  EXPECT_TRUE(made->grabTarget() == 0);
  EXPECT_EQ(0, made->grabbing());
}

TEST_F(ConstructionTest, ConstructorWithoutPathDeclaresTheSameAndReadsNoFile) {
  QorProbe::setObserver(logProbe);
  QorTSmartP<QorSample1Acq> made(new QorSample1Acq);
  QorProbe::setObserver(nullptr);
  EXPECT_EQ((std::vector<std::string>{"setAcqCap ", "addCamParameter Speed", "addCamParameter File",
                                      "addCamParameter Header"}),
            probeLog());
  EXPECT_EQ(0, made->cameraCount());
}

// A camera of the definition file, selected by name, carries the file's
// parameter values into the selection: its File, its Header, its Speed.
TEST_F(ConstructionTest, CameraFromTheDefinitionFileLoadsItsOwnTestImage) {
  QorTSmartP<QorSample1Acq> made(new QorSample1Acq(QorString(cameraFile.c_str())));
  writeImage("grey.raw", bytes({0xEE, 0xEE, 10, 20, 30, 40}));
  made->setCamera(QorString("Grey 8-bit"));
  EXPECT_EQ(bytes({10, 20, 30, 40}), contentOf(made->image()));

  QorTickSource::advance(1);  // Speed 1000: one pixel a millisecond
  Frame& frame = newFrame();
  made->snapFrame(frame);
  EXPECT_EQ(bytes({20, 30, 40, 10}), contentOf(frame));
}

// Whatever fails during construction, no driver remains and nothing leaks
// (the leak checker of the debug build watches the parameters handed over and
// the driver's own storage); the exception reaches the creator unchanged.
TEST_F(ConstructionTest, FailureDuringConstructionLeavesNoDriverBehind) {
  const struct {
    const char* name;
    const char* probedCall;  // made to fail by the probe, or
    long allocation;         // the n-th allocation made to fail
    const char* key;
  } kCases[] = {
      {"capability word", "setAcqCap", 0, "injectedFaultE"},
      {"first parameter", "addCamParameter", 0, "injectedFaultE"},
      {"make", "make", 0, "injectedFaultE"},
      {"the driver's own storage", nullptr, 1, "outOfMemoryE"},
      {"the Speed parameter", nullptr, 2, "outOfMemoryE"},
      {"the File parameter", nullptr, 3, "outOfMemoryE"},
      {"the Header parameter", nullptr, 4, "outOfMemoryE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.probedCall != nullptr) QorProbe::failAt(c.probedCall, 1);
    if (c.allocation != 0) QorAllocatorFault::failAt(c.allocation);
    EXPECT_RAISES(c.key, new QorSample1Acq(QorString(cameraFile.c_str())));
    QorProbe::reset();
    QorAllocatorFault::failAt(0);
  }
  // The third parameter's hand-over fails after two were taken over.
  QorProbe::failAt("addCamParameter", 3);
  EXPECT_RAISES("injectedFaultE", new QorSample1Acq);
  // A file that make refuses.
  EXPECT_RAISES("badCameraFileE", new QorSample1Acq(QorString((root / "absent.cam").c_str())));
}

using SelectionTest = DriverFixture;

// The images directory first, then the name itself; only a regular file there
// counts, so a directory or FIFO of that name is passed over. A FIFO with data
// waiting would give bytes to a plain open and read; one without a writer
// would hang an open that waits for one.
TEST_F(SelectionTest, LookupTriesImagesDirectoryThenTheNameAndTakesOnlyRegularFiles) {
  enum class Entry { none, imageA, imageB, directory, fifo, fedFifo, unreadable };
  const struct {
    const char* name;
    Entry inImages;
    Entry inWorkingDirectory;
    const char* found;  // "A", "B" or the exception's key
  } kCases[] = {
      {"images directory wins over the working directory", Entry::imageA, Entry::imageB, "A"},
      {"working directory when the images directory has none", Entry::none, Entry::imageB, "B"},
      {"directory under Images passed over", Entry::directory, Entry::imageB, "B"},
      {"FIFO with data under Images passed over", Entry::fedFifo, Entry::imageB, "B"},
      {"FIFO without a writer under Images passed over", Entry::fifo, Entry::imageB, "B"},
      // A regular file whose read fails is no test image either.
      {"unreadable file under Images passed over", Entry::unreadable, Entry::imageB, "B"},
      {"only unreadable files", Entry::unreadable, Entry::unreadable, "fileNotFoundE"},
      {"only a directory", Entry::none, Entry::directory, "fileNotFoundE"},
      {"only FIFOs", Entry::fedFifo, Entry::fifo, "fileNotFoundE"},
      {"nothing", Entry::none, Entry::none, "fileNotFoundE"},
  };
  int number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(++number) + ".raw";
    std::vector<int> writers;
    auto create = [&](const std::filesystem::path& path, Entry entry) {
      switch (entry) {
        case Entry::none: break;
        case Entry::imageA: writeFile(path, bytes({'A', 'A', 'A', 'A'})); break;
        case Entry::imageB: writeFile(path, bytes({'B', 'B', 'B', 'B'})); break;
        case Entry::directory: std::filesystem::create_directories(root / path); break;
        // Opens as a regular file, and every read of its first page fails.
        case Entry::unreadable: std::filesystem::create_symlink("/proc/self/mem", root / path); break;
        case Entry::fifo: ASSERT_EQ(0, ::mkfifo((root / path).c_str(), 0600)); break;
        case Entry::fedFifo: {
          ASSERT_EQ(0, ::mkfifo((root / path).c_str(), 0600));
          const int writer = ::open((root / path).c_str(), O_RDWR | O_NONBLOCK);
          ASSERT_LE(0, writer);
          writers.push_back(writer);
          ASSERT_EQ(4, ::write(writer, "FFFF", 4));
          break;
        }
      }
    };
    create("Images/" + name, c.inImages);
    create("work/" + name, c.inWorkingDirectory);

    QorCamera& cam = makeCamera({.file = name.c_str()});
    std::string argument;
    const std::string key =
        raisedKey([&] { driver->setCamera(cam); },
                  [&](const QorException& e) { argument = e.argument().c_str(); });
    if (key.empty()) {
      EXPECT_EQ(Bytes(4, static_cast<unsigned char>(c.found[0])), contentOf(driver->image()));
    } else {
      EXPECT_EQ(c.found, key);
      EXPECT_EQ(name, argument) << "the File value, not a path tried";
    }
    for (int writer : writers) ::close(writer);
  }
}

// A "File" that is an absolute path is not under the images directory (the
// joined path does not exist) and is found by its own name.
TEST_F(SelectionTest, AbsoluteFileIsFoundByItsOwnName) {
  writeFile("elsewhere/abs.raw", bytes({5, 6, 7, 8}));
  const std::string absolute = (root / "elsewhere/abs.raw").string();
  QorCamera& cam = makeCamera({.file = absolute.c_str()});
  driver->setCamera(cam);
  EXPECT_EQ(bytes({5, 6, 7, 8}), contentOf(driver->image()));
}

// The store holds bytes Header … Header + bufferSize − 1 of the file; where the
// file ends early the rest is zero, never a byte of the header or of the image
// loaded before (an all-0xEE image of the same size).
TEST_F(SelectionTest, HeaderIsSkippedAndAShortFileLeavesZeros) {
  auto counting = [](size_t n) {
    Bytes file(n);
    for (size_t i = 0; i < n; ++i) file[i] = static_cast<unsigned char>(i);
    return file;
  };
  const struct {
    const char* name;
    QorLong header;
    size_t fileBytes;
    Bytes store;
  } kCases[] = {
      {"no header", 0, 8, bytes({0, 1, 2, 3, 4, 5, 6, 7})},
      {"16-byte header, 100 bytes after the frame ignored", 16, 16 + 8 + 100,
       bytes({16, 17, 18, 19, 20, 21, 22, 23})},
      {"header larger than the store", 1000, 1000 + 8, bytes({232, 233, 234, 235, 236, 237, 238, 239})},
      {"file ends inside the frame", 6, 6 + 3, bytes({6, 7, 8, 0, 0, 0, 0, 0})},
      {"file ends inside the header", 50, 20, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {"empty file", 0, 0, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
  };
  writeImage("stale.raw", Bytes(8, 0xEE));
  QorCamera& stale = makeCamera({.width = 8, .file = "stale.raw"});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    driver->setCamera(stale);
    writeImage("headed.raw", counting(c.fileBytes));
    const int openBefore = openFileCount();
    driver->setCamera(makeCamera({.width = 8, .file = "headed.raw", .header = c.header}));
    EXPECT_EQ(c.store, contentOf(driver->image()));
    EXPECT_EQ(openBefore, openFileCount()) << "the file was left open";
  }
}

TEST_F(SelectionTest, GreyOfAnyStorageAndPackedColourAreAccepted) {
  const struct {
    QorLong colorType, storage;
  } kCases[] = {{1, 1}, {1, 2}, {1, 3}, {2, 3}};
  writeImage("kind.raw", bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.colorType << "/" << c.storage);
    QorCamera& cam = makeCamera({.colorType = c.colorType, .storage = c.storage, .file = "kind.raw"});
    driver->setCamera(cam);
    EXPECT_EQ(&cam, &driver->camera());
    EXPECT_EQ(cam.bufferSize(), driver->image().size());
  }
}

// Every refusal leaves the store, the current camera and the clock as they
// were, names what is wrong, and closes the file it opened.
TEST_F(SelectionTest, RefusedSelectionChangesNothingAndClosesTheFile) {
  using AddParams = void (*)(QorCamera&);
  auto kindsOnly = [](QorCamera&) {};
  const struct {
    const char* name;
    CameraSetup setup;
    AddParams params;  // null: the driver's three, from the setup
    const char* key;
    const char* argument;  // the exception's argument, or a part of it
  } kCases[] = {
      {"colour, not packed", {.name = "RGB planes", .colorType = 2, .storage = 1}, nullptr,
       "notADefinedCamE", "RGB planes"},
      {"colour type 0", {.name = "Kind 0", .colorType = 0}, nullptr, "notADefinedCamE", "Kind 0"},
      {"colour type 3", {.name = "Kind 3", .colorType = 3, .storage = 3}, nullptr, "notADefinedCamE",
       "Kind 3"},
      // Resizing the store before looking for the file would change it here.
      {"missing file, other frame size", {.width = 16, .file = "missing.raw"}, nullptr,
       "fileNotFoundE", "missing.raw"},
      {"negative buffer size", {.bufferSize = -5}, nullptr, "negativeSizeE", ""},
      {"negative header", {.name = "Headed", .file = "present.raw", .header = -1}, nullptr,
       "badHeaderE", "camera \"Headed\""},
      {"no File", {.name = "No file"}, [](QorCamera& c) {
         c.addParam(*new QorIntParam(QorString("Header"), 0));
       }, "noSuchParamE", "File"},
      {"File an integer", {.name = "Int file"}, [](QorCamera& c) {
         c.addParam(*new QorIntParam(QorString("File"), 0));
       }, "badParamKindE", "File (camera \"Int file\") must be a text parameter"},
      {"no Header", {.name = "No header"}, [](QorCamera& c) {
         c.addParam(*new QorStringParam(QorString("File"), QorString("present.raw")));
       }, "noSuchParamE", "Header"},
      {"Header a text", {.name = "Text header"}, [](QorCamera& c) {
         c.addParam(*new QorStringParam(QorString("File"), QorString("present.raw")));
         c.addParam(*new QorStringParam(QorString("Header"), QorString("0")));
       }, "badParamKindE", "Header (camera \"Text header\") must be an integer parameter"},
      {"only an unreadable file", {.file = "/proc/self/mem"}, nullptr, "fileNotFoundE", "/proc/self/mem"},
      {"no parameters at all", {}, kindsOnly, "noSuchParamE", "File"},
  };
  writeImage("present.raw", bytes({9, 9, 9, 9}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    selectPrevious();
    QorCamera& cam = c.params == nullptr ? makeCamera(c.setup) : bareCamera(c.setup);
    if (c.params != nullptr) c.params(cam);
    const int openBefore = openFileCount();
    std::string argument;
    EXPECT_EQ(c.key, raisedKey([&] { driver->setCamera(cam); },
                               [&](const QorException& e) { argument = e.argument().c_str(); }));
    // An empty expectation means the exception carries no argument at all.
    if (*c.argument == '\0')
      EXPECT_EQ("", argument);
    else
      EXPECT_NE(std::string::npos, argument.find(c.argument)) << argument;
    EXPECT_EQ(openBefore, openFileCount()) << "a file was left open";
    expectPreviousSelection();
  }
}

// Selecting again reads the file again and scrolls from distance 0 again.
TEST_F(SelectionTest, SelectingAgainRereadsTheFileAndRestartsTheClock) {
  QorCamera& cam = makeCamera({.file = "again.raw", .speed = 1000});
  writeImage("again.raw", bytes({1, 2, 3, 4}));
  driver->setCamera(cam);
  EXPECT_EQ(bytes({3, 4, 1, 2}), snapAfter(2));

  writeImage("again.raw", bytes({5, 6, 7, 8}));
  driver->setCamera(cam);
  EXPECT_EQ(bytes({5, 6, 7, 8}), snapAfter(0));
  EXPECT_EQ(bytes({6, 7, 8, 5}), snapAfter(1));
}

}  // namespace
