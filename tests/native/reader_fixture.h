// The fixture of the tests that open and close the reader over the fake
// port: idle reads park (a silent reader holds the loop), the settings a
// test relies on, an empty card queue; afterwards the reader is closed,
// nothing of a loop is left, and the stored handle (which a close leaves
// open by design) is closed and forgotten, so the next test's fake never
// sees a handle it did not open.
#pragma once

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "native/reader_control.h"
#include "tests/fake_port/fake_port_test.h"

namespace quendrax {

class OpenReaderTest : public fake::FakePortTest {
protected:
    void SetUp() override {
        FakePortTest::SetUp();
        fake::setIdleReads(fake::IdleReads::Park);
        setDeviceEnable(1);
        setTracksToRead(7);
        setDecodeData(1);
        clearCardQueue();
    }

    void TearDown() override {
        closeMSRUsb();
        EXPECT_EQ(fake::liveStopSignals(), 0u);
        EXPECT_EQ(fake::liveNotices(), 0u);
        FakePortTest::TearDown();
        port::closeDevice(storedDeviceHandle());
        storeDeviceHandle(0);
    }
};

}  // namespace quendrax
