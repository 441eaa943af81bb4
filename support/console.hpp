// Public: whole-line console output shared by every thread.
//
// Each call hands its text to the operating system in one write, unbuffered, so lines
// composed by different threads never mix and a pipe sees each line at once.
//
// A program that must never be held up by its console (the hub: a terminal stopped with
// Ctrl-S, a pipe nobody reads) starts the console queue. While it runs, Put and Put_Line do not
// write: they hand their text to a bounded queue of Queue_Capacity entries and return at once,
// and the console thread writes the entries in order, each one whole. When the queue is full an
// entry is dropped and counted; once the queue has drained, the console thread writes one line
// "(<n> console lines dropped)" for the entries dropped since the last such line.
//
// Threads: Put, Put_Line, Put_Error and Dropped_Lines may be called from any thread, holding
// any lock: they take only the queue's own lock, which is innermost and takes nothing else.
// Start_Queue and Stop_Queue are called by the main thread (or a test), in that order; the
// console thread is started by the one and joined by the other, and nothing else joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace console {

// Entries the queue holds: a few seconds of a busy hub's trace.
inline constexpr int Queue_Capacity = 1000;

// Writes the text to standard output in one write call (retrying only a short write); while
// the queue runs, queues it instead.
void Put(std::string_view text);
// Writes the text followed by a line end, in one write call (or queues both as one entry).
void Put_Line(std::string_view text);
// Writes the text to standard error in one write call; never queued.
void Put_Error(std::string_view text);

// Starts the console thread; from now on Put and Put_Line queue. Does nothing while it runs.
void Start_Queue();
// Lets the console thread write what is queued, then the note of dropped lines if any, then
// `last_line` (with a line end, unless it is empty), all within `flush_time`: what it cannot
// write by then (its output blocked) is given up. Then joins the thread; Put and Put_Line write
// directly again. Does nothing when the queue does not run.
void Stop_Queue(std::string_view last_line, std::chrono::milliseconds flush_time);
// The entries dropped because the queue was full, since the program started.
uint64_t Dropped_Lines();

}  // namespace console
