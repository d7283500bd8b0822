// Thread-safe FIFO between threads, optionally bounded. close() wakes every waiting thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

template <class T>
struct MessageChannel {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<T> queue;
  size_t limit = 0;  // 0: unbounded
  bool closed = false;
};

// Opens (or reopens) the channel: empty, not closed, with the given bound (0 unbounded).
template <class T>
void openChannel(MessageChannel<T>& ch, size_t limit = 0) {
  std::lock_guard<std::mutex> g(ch.lock);
  ch.queue.clear();
  ch.limit = limit;
  ch.closed = false;
}

// Waits while the channel is full; returns false (and drops nothing into it) when it is closed.
template <class T>
bool sendMessage(MessageChannel<T>& ch, T message) {
  std::unique_lock<std::mutex> g(ch.lock);
  ch.changed.wait(g, [&] { return ch.closed || ch.limit == 0 || ch.queue.size() < ch.limit; });
  if (ch.closed) return false;
  ch.queue.push_back(std::move(message));
  ch.changed.notify_all();
  return true;
}

// Waits while the channel is empty; nullopt once it is closed and drained.
template <class T>
std::optional<T> receiveMessage(MessageChannel<T>& ch) {
  std::unique_lock<std::mutex> g(ch.lock);
  ch.changed.wait(g, [&] { return ch.closed || !ch.queue.empty(); });
  if (ch.queue.empty()) return std::nullopt;
  T message = std::move(ch.queue.front());
  ch.queue.pop_front();
  ch.changed.notify_all();
  return message;
}

// Takes a message if one is there, without waiting.
template <class T>
std::optional<T> tryReceiveMessage(MessageChannel<T>& ch) {
  std::lock_guard<std::mutex> g(ch.lock);
  if (ch.queue.empty()) return std::nullopt;
  T message = std::move(ch.queue.front());
  ch.queue.pop_front();
  ch.changed.notify_all();
  return message;
}

// Wakes every sender and receiver; later sends fail, receives drain what is left.
template <class T>
void closeChannel(MessageChannel<T>& ch) {
  std::lock_guard<std::mutex> g(ch.lock);
  ch.closed = true;
  ch.changed.notify_all();
}

// Removes and returns everything queued.
template <class T>
std::deque<T> drainChannel(MessageChannel<T>& ch) {
  std::lock_guard<std::mutex> g(ch.lock);
  std::deque<T> rest;
  rest.swap(ch.queue);
  ch.changed.notify_all();
  return rest;
}
