// A grab's frames written as they come, at the rate the disk allows: each
// frame is copied into one of a few buffers and handed to a pool of encoder
// threads, which write it to its own file (and compress its page of a
// compressed TIFF stack), and to the thread that adds the pages to the stack
// in frame order; one line of metadata a frame goes beside them.
//
//   veltrane::Recording rec(cam.info(), {.jobs = 4, .frameFile = [](long k) {
//                             return "out/f" + std::to_string(k) + ".png"; },
//                           .metadata = "out/frames.jsonl"});
//   cam.grab(options, {}, [&](const veltrane::FrameInfo& f) { rec.add(f); return true; });
//   rec.finish();   // the queued frames written, the metadata renamed into place
//
// Every file is written whole (a temporary file beside it, renamed into
// place), frame files in the order the encoders complete them. The first
// failure (a full disk) ends the recording: add() and finish() raise it, the
// frames in hand of the other encoders are finished, the queued ones are
// not, and every file finished stays whole. The metadata names, in frame
// order, each frame whose outputs are all whole, each line written once its
// frame is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Veltrane/Host.h"
#include "Veltrane/Images.h"

namespace veltrane {

// What a Recording writes, and with how many threads.
struct RecordingOptions {
  // Encoder threads, 1 or more; frames wait in jobs + 2 buffers (fewer where
  // their frames would pass 2 GiB, but two).
  int jobs = 1;
  // The file of frame `index`, by extension as writeFrameFile() writes it;
  // no function: no file a frame.
  std::function<std::string(long index)> frameFile;
  // PNG level and TIFF compression; a TIFF frame's description is its
  // metadata, whatever is given here.
  FrameFileOptions fileOptions;
  // Every frame as a page of one TIFF stack, added in frame order by a thread
  // of its own (see TiffStack), compressed pages compressed by the encoders
  // ahead of their turn; empty: none. Its pages' descriptions are
  // their frames' metadata, naming the stack as their file.
  std::string stack;
  TiffStackOptions stackOptions;
  // One JSON object a line, jsonLine(frameMetadata(frame, camera, file)),
  // file being the frame's file, else the stack; empty: none.
  std::string metadata;
};

// The frames of one grab on their way to disk (see the top of this file).
class Recording {
public:
  // Starts the encoders. The stack and the metadata file are made here, so
  // that what refuses them ("writeFileE", "frameFormatE" for a layout or
  // compression the stack cannot take) is raised before any frame. SIGXFSZ
  // is ignored from here on unless the process handles it, so that a
  // file-size limit fails a write (EFBIG) like a full disk.
  Recording(const CameraInfo& camera, const RecordingOptions& options);
  // Without finish(): the encoders end after the frame in hand and the
  // stack's and the metadata's temporary files go; the frame files finished
  // stay.
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Copies `frame` (bytes, settings and all) and queues it; waits while
  // every buffer is busy, so no frame is dropped. After a failure it raises
  // that failure and queues nothing. From one thread at a time.
  void add(const FrameInfo& frame);

  // Waits for every frame queued, then puts the stack (of its pages written
  // whole) and the metadata in place, both ending at the last whole frame;
  // raises the recording's first failure, if any, after that. Called once;
  // add() is refused afterwards.
  void finish();

  // How far the recording has come.
  struct Progress {
    long added = 0;     // frames given to add()
    long written = 0;   // frames whose outputs are all whole
    long queued = 0;    // frames waiting for or in an encoder
    long buffers = 0;   // the most that can wait
    std::uint64_t bytes = 0;  // bytes written to every output so far
  };
  // From any thread.
  Progress progress() const;

private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace veltrane
