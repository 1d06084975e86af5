// A platform started for one test, with its call trace, its fault table and captured stdout.
#pragma once

#include "trace_reader.h"

#include <kestrum/kestrum.h>
#include <kestrum/kestrum_test_control.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class PlatformTest : public ::testing::Test {
protected:
    // Starts the platform with KESTRUM_VI_DEV=vi_dev and the fault table `faults`, tracing from the
    // first call after the start.
    void start(const char *vi_dev = "fresh", const char *faults = "") {
        setenv("KESTRUM_VI_DEV", vi_dev, 1);
        ASSERT_EQ(QM_MPI_SYS_Init(), 0);
        ASSERT_EQ(kestrum_test_set_faults(faults), 0);
        trace_ = std::make_unique<TraceFile>();
        started_ = true;
    }

    void TearDown() override {
        trace_.reset();
        kestrum_test_set_faults("");
        if (started_) QM_MPI_SYS_Exit();
        unsetenv("KESTRUM_VI_DEV");
    }

    std::vector<TraceCall> calls() const { return trace_->calls(); }

    std::unique_ptr<TraceFile> trace_;
    bool started_ = false;
};
