// The document bracket on simulated printers: the document state, and the
// NPA-mode packet NetStartDoc sends to printers that need it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/export.h"
#include "printer_fixture.h"

namespace {

using talktest::Bytes;
using ::testing::HasSubstr;

// Runs NetStartDoc and NetEndDoc against a simulated printer and checks the document state and the
// writes that reach the device's out pipe. The state is 0 before a document, 2 after the start and
// 1 after the end. A table of device ID strings says which printers are sent the packet at the
// start; the remaining tests cover an out pipe that cannot be opened and handles that name no
// printer, and read the log for the message.
class DocumentTest : public talktest::PrinterFixture {};

struct StartDocCase {
  const char* name;
  const char* deviceId;
  bool sendsNpaMode;
};

class StartDocTest : public DocumentTest, public ::testing::WithParamInterface<StartDocCase> {};

TEST_P(StartDocTest, SendsTheNpaModePacketOnlyToPrintersThatNeedIt) {
  qen::UsbPrinter& printer = AddPrinter(GetParam().deviceId);
  NetStartDoc(printer.hBidi, 0);
  EXPECT_EQ(printer.documentState, 2);
  // The whole list of writes is compared, so a packet sent twice fails as well as a missing one.
  const std::vector<Bytes> expected =
      GetParam().sendsNpaMode ? std::vector<Bytes>{talktest::kStartNpaMode} : std::vector<Bytes>{};
  EXPECT_EQ(sim::PipeOutWrites(Device()), expected);
  NetEndDoc(printer.hBidi);
  EXPECT_EQ(printer.documentState, 1);
  EXPECT_EQ(sim::PipeOutWrites(Device()), expected) << "NetEndDoc sends nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Printers, StartDocTest,
    ::testing::Values(StartDocCase{"Generic", talktest::kGenericId, true},
                      StartDocCase{"Qnpap", talktest::kQnpapId, false},
                      StartDocCase{"Cpd", "MFG:Quenrix;CMD:CPDNPA001;MODEL:Ink 2;", false},
                      StartDocCase{"Forms", "MFG:Quenrix;CMD:PCL;MODEL:Forms 9;", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DocumentTest, AStartDocThatCannotWriteIsLoggedAndReturns) {
  qen::UsbPrinter& printer = AddPrinter();
  sim::FailOpens(Device(), sim::Pipe::Out, 1000);
  StartLog();
  NetStartDoc(printer.hBidi, 0);
  // The failed write does not hold back the state: the document still counts as started.
  EXPECT_EQ(printer.documentState, 2);
  EXPECT_THAT(StopLog(), HasSubstr("NetStartDoc[1001]:  failed to write NPA cmd to set NPA_MODE "
                                   "ON, eror:"));
  sim::ClearDeviceFaults(Device());
}

TEST_F(DocumentTest, UnknownHandlesChangeNothing) {
  qen::UsbPrinter& printer = AddPrinter();
  StartLog();
  NetStartDoc(4242, 0);
  NetEndDoc(4242);
  // Still the state before any document, so neither call fell back on the one printer that is
  // registered.
  EXPECT_EQ(printer.documentState, 0);
  EXPECT_TRUE(sim::PipeOutWrites(Device()).empty());
  const std::string log = StopLog();
  EXPECT_EQ(Count(log, "Got NetStartDoc - Could not validateBidiHandle"), 1u);
  EXPECT_EQ(Count(log, "Got NetEndDoc - Could not validateBidiHandle"), 1u);
}

}  // namespace
