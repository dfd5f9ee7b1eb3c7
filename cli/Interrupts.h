// SIGINT and SIGTERM in veltrane. The handlers are installed first thing, so
// that no signal meets the default action; until the program says otherwise
// a signal is only noted (a grab ends after the frame in hand), and signals
// that come before the program has acted on the first count as one: GNU
// `timeout -s INT` signals the process and then its whole group. Once it has
// acted (or for a command that takes no interruption), a signal ends the
// program at once, with the temporary file of any output being written
// removed. SIGHUP and SIGPIPE (a reader gone) always end it at once, likewise.
//
//   installInterruptHandlers();          // first in main
//   if (!grab) endInterruptsAtOnce();    // ends now if one was noted already
//   ... grab, watching interruptWakeFd() ...
//   interruptActedOn();                  // where the program has taken a noted one
#pragma once

void installInterruptHandlers();
// Signals end the program at once from now on; one noted already ends it now.
void endInterruptsAtOnce();
// A place where the program has taken the interruption noted, if any (the
// grab has ended for it, or the outputs after it are written): a later
// signal ends the program. Without one noted, nothing changes.
void interruptActedOn();
// The first signal noted, else 0.
int interruptSignal();
// Readable once a signal has been noted, or after wakeInterruptReader().
int interruptWakeFd();
void wakeInterruptReader();
