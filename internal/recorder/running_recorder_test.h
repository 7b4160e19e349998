// A recorder on a real store, booted and running its loop on a task of its
// own for as long as the object lives: what the end-to-end tests drive.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/recorder/recorder.h"

namespace luram::recorder {

class RunningRecorder {
 public:
  explicit RunningRecorder(Config c) {
    auto r = Recorder::New(std::move(c));
    EXPECT_TRUE(r);
    if (!r) return;
    rec_ = std::move(*r);
    EXPECT_FALSE(rec_->Boot(base::Context()));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    run_ = base::Thread("run", [this, ctx = ctx] { rec_->Run(ctx); });
  }
  // The loop stops every job before it returns.
  ~RunningRecorder() {
    if (cancel_) cancel_();
    if (run_.Joinable()) run_.Join();
  }
  RunningRecorder(const RunningRecorder&) = delete;
  RunningRecorder& operator=(const RunningRecorder&) = delete;

  explicit operator bool() const { return rec_ != nullptr; }
  Recorder* operator->() const { return rec_.get(); }

 private:
  std::unique_ptr<Recorder> rec_;
  base::CancelFunc cancel_;
  base::Thread run_;
};

}  // namespace luram::recorder
