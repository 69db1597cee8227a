// Device ID replies, field and serial-number extraction, token tests, class
// flags, port names and read sizes.
#include "discovery/device_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/module_state.h"
#include "platform/sim/sim.h"

namespace qen {
namespace {

// A device ID reply: the big-endian length field, then the text, padded with
// 'z' to `total` bytes when asked.
std::vector<uint8_t> Reply(uint16_t lengthField, const std::string& text, size_t total = 0) {
  // The field is stored as given, high byte first, and is not checked against the text, so a case
  // can make it disagree with the real size: 0x0FFF becomes 0x0F, 0xFF even before a six-byte
  // text.
  std::vector<uint8_t> reply = {static_cast<uint8_t>(lengthField >> 8),
                                static_cast<uint8_t>(lengthField & 0xFF)};
  reply.insert(reply.end(), text.begin(), text.end());
  // The total includes the two length bytes, so Reply(0x0010, "", 66) holds 64 'z'. A reply that
  // is already long enough is left alone, never shortened.
  if (reply.size() < total) reply.resize(total, 'z');
  return reply;
}

// --- The device ID reply as GetDeviceIdString stores it ---------------------

TEST(StoreDeviceIdReply, TakesBytesReturnedLessTwoCutToCapacity) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    // Kept apart from reply.size() so that a case can claim more bytes than the buffer holds, such
    // as 4000 against 8.
    uint32_t bytesReturned;
    uint32_t capacity;
    std::string stored;     // bytes before the zero
    // Counts the terminating zero, so 64 stored characters give 65 and an empty text gives 1.
    uint32_t length;        // *length on return
  };
  const std::string sixtyFour(64, 'z');
  // The expected text is the smaller of bytesReturned and the reply's size, less two, then cut to
  // capacity - 1. With 66 bytes returned and capacity 10, the 64 characters become 9 and the
  // length 10. Fewer than two bytes must give an empty text, not a count that wraps below zero.
  const Case cases[] = {
      // The length field says 16; the 66 bytes returned count.
      {"66 bytes, field ignored", Reply(0x0010, "", 66), 66, 1024, sixtyFour, 65},
      {"field larger than reply", Reply(0x0FFF, "MFG:Q;"), 8, 1024, "MFG:Q;", 7},
      {"cut to capacity - 1", Reply(0x0042, "", 66), 66, 10, std::string(9, 'z'), 10},
      {"exactly capacity - 1", Reply(0x0042, "", 66), 66, 65, sixtyFour, 65},
      {"two bytes: empty text", Reply(0x0002, ""), 2, 1024, "", 1},
      {"one byte: empty text", {0x00}, 1, 1024, "", 1},
      {"nothing returned: empty text", {}, 0, 1024, "", 1},
      {"count beyond the buffer", Reply(0x0008, "ABCDEF"), 4000, 1024, "ABCDEF", 7},
      {"zero bytes kept as returned", Reply(0x0007, std::string("AB\0CD", 5)), 7, 1024,
       std::string("AB\0CD", 5), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spare bytes keep the guard check below inside the vector when the text fills the
    // capacity: with capacity 65 the zero lands at index 64 and the guard is read at index 65.
    std::vector<char> buffer(c.capacity + 4, '#');
    uint32_t length = c.capacity;
    StoreDeviceIdReply(c.reply.data(), c.reply.size(), c.bytesReturned, buffer.data(), &length);
    EXPECT_EQ(length, c.length);
    // Built with an explicit size, so the zero byte inside "AB\0CD" is compared as data instead of
    // ending the string.
    EXPECT_EQ(std::string(buffer.data(), c.stored.size()), c.stored);
    EXPECT_EQ(buffer[c.stored.size()], '\0');
    EXPECT_EQ(buffer[c.stored.size() + 1], '#') << "wrote past the zero";
  }
}

// With capacity 0 there is no room even for the terminating zero. The array really has four bytes,
// so a stray write would show up in buffer[0] instead of landing outside it.
TEST(StoreDeviceIdReply, ZeroCapacityStoresNothing) {
  const std::vector<uint8_t> reply = Reply(0x0008, "ABCDEF");
  char buffer[4] = {'#', '#', '#', '#'};
  uint32_t length = 0;
  StoreDeviceIdReply(reply.data(), reply.size(), 8, buffer, &length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], '#');
}

// --- The device ID reply as discovery keeps it ------------------------------

TEST(DeviceIdFromReply, TakesBytesReturnedLessTwoUpToLimitAndZero) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    uint32_t bytesReturned;
    std::string text;
  };
  // The byte count is bounded as in StoreDeviceIdReply, but the text then stops at 1023 characters
  // or at the first zero byte. 4096 returned bytes leave 4094 and are cut to 1023, while 1025
  // leave exactly 1023. "AB\0CD" gives "AB" here, where StoreDeviceIdReply keeps all five bytes.
  const Case cases[] = {
      {"66 bytes, field ignored", Reply(0x0010, "", 66), 66, std::string(64, 'z')},
      {"over 1023 kept to 1023", Reply(0x0FFF, "", 4096), 4096, std::string(1023, 'z')},
      {"exactly 1023", Reply(0x0401, "", 1025), 1025, std::string(1023, 'z')},
      {"ends at a zero byte", Reply(0x0007, std::string("AB\0CD", 5)), 7, "AB"},
      {"two bytes", Reply(0x0002, ""), 2, ""},
      {"one byte", {0x00}, 1, ""},
      {"count beyond the buffer", Reply(0x0005, "MFG"), 4096, "MFG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceIdFromReply(c.reply.data(), c.reply.size(), c.bytesReturned), c.text);
  }
}

// --- The device ID reply as the printer object reads it --------------------

TEST(DeviceIdFromLengthField, UsesFieldButNeverPastBytesReturned) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    uint32_t bytesReturned;
    // A count is enough, because the padding makes every expected text a run of 'z'.
    size_t textLength;
  };
  // The field counts its own two bytes, so the text length is the smallest of field, bytes
  // returned and reply size, less two: 0x0040 is 64 and gives 62, and 0x1000 against 20 returned
  // bytes gives 18. Fields 0 and 1 are below two and must give an empty text, not wrap to a huge
  // length.
  const Case cases[] = {
      {"field 0x0040 gives 62", Reply(0x0040, "", 4096), 4096, 62},
      {"field beyond bytes returned", Reply(0x1000, "", 20), 20, 18},
      {"field 0xFFFF kept to 4094", Reply(0xFFFF, "", 4096), 4096, 4094},
      {"field exactly bytes returned", Reply(0x0014, "", 20), 20, 18},
      {"field 2 gives empty", Reply(0x0002, "", 20), 20, 0},
      {"field 1 gives empty", Reply(0x0001, "", 20), 20, 0},
      {"field 0 gives empty", Reply(0x0000, "", 20), 20, 0},
      {"two bytes returned", Reply(0x0040, "", 20), 2, 0},
      {"one byte returned", Reply(0x0040, "", 20), 1, 0},
      {"nothing returned", Reply(0x0040, "", 20), 0, 0},
      {"count beyond the buffer", Reply(0x0040, "", 10), 4096, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceIdFromLengthField(c.reply.data(), c.reply.size(), c.bytesReturned),
              std::string(c.textLength, 'z'));
  }
}

// The field 0x000A is 10, two length bytes plus all eight text bytes, so neither the field nor the
// count cuts anything here. Only the zero byte can shorten the result to "MFG:".
TEST(DeviceIdFromLengthField, TextEndsAtFirstZeroByte) {
  const std::vector<uint8_t> reply = Reply(0x000A, std::string("MFG:\0QQQ", 8));
  EXPECT_EQ(DeviceIdFromLengthField(reply.data(), reply.size(), 10), "MFG:");
}

// --- The serial number from a string descriptor ----------------------------

// A string descriptor: length, type 3, then the text as UTF-16LE code units.
std::vector<uint8_t> StringDescriptor(uint8_t length, const std::string& text) {
  // The length byte is taken as given and may disagree with the text. A consistent one is 2 + 2 *
  // characters, as in StringDescriptor(10, "K7Q2").
  std::vector<uint8_t> d = {length, 0x03};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0x00);
  }
  return d;
}

TEST(SerialFromStringDescriptor, TakesLowBytesBoundedByLengthAndReply) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    uint32_t bytesReturned;  // 0: the reply's size
    // An empty string and nullopt are different results: the first is a descriptor read
    // successfully with no complete character in it, the second means no serial was taken at all.
    std::optional<std::string> serial;
  };
  // Only whole two-byte units after the two header bytes count. Length 7 leaves five bytes, hence
  // "AB"; length 3 leaves one, hence an empty serial. The length is read as a signed byte, so 0x80
  // is -128 and is refused like 0 and 2, while 0x7F passes and is then bounded by the reply: 8
  // bytes give three units, 7 give two. "nothing returned" passes 1 because 0 in that column
  // stands for the reply's size.
  const Case cases[] = {
      {"length 7 gives two", StringDescriptor(7, "ABCD"), 0, "AB"},
      {"whole descriptor", StringDescriptor(10, "K7Q2"), 0, "K7Q2"},
      {"length 3 gives none", StringDescriptor(3, "AB"), 0, ""},
      {"length 2: left as is", StringDescriptor(2, "AB"), 0, std::nullopt},
      {"length 0: left as is", StringDescriptor(0, "AB"), 0, std::nullopt},
      {"length 0x80 is negative", StringDescriptor(0x80, "AB"), 0, std::nullopt},
      {"length beyond the reply", StringDescriptor(0x7F, "XYZ"), 8, "XYZ"},
      {"odd reply: last unit incomplete", StringDescriptor(0x7F, "XYZ"), 7, "XY"},
      {"nothing returned", StringDescriptor(10, "K7Q2"), 1, std::nullopt},
      {"ends at a zero character", StringDescriptor(10, std::string("K7\0Q", 4)), 0, "K7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t returned =
        c.bytesReturned != 0 ? c.bytesReturned : static_cast<uint32_t>(c.reply.size());
    EXPECT_EQ(SerialFromStringDescriptor(c.reply.data(), c.reply.size(), returned), c.serial);
  }
}

// The high byte is dropped, not checked: the unit 0x0141 becomes 'A'. Length 8 covers the header
// and all three units.
TEST(SerialFromStringDescriptor, UsesLowByteOfEachCodeUnit) {
  const std::vector<uint8_t> reply = {8, 0x03, 'A', 0x01, 'b', 0xFF, '9', 0x30};
  EXPECT_EQ(SerialFromStringDescriptor(reply.data(), reply.size(), 8), "Ab9");
}

// --- Fields of the device ID text ------------------------------------------

TEST(ExtractFromDeviceIdString, FindsFirstOccurrenceUpToSemicolon) {
  struct Case {
    const char* name;
    const char* deviceId;
    const char* key;
    uint32_t result;
    const char* value;  // when result is 0
  };
  // The key is searched as a plain substring, not only at the start of a field, so "see MODEL:X1;"
  // already matches. One character after the key is skipped unseen, and the value runs to the next
  // semicolon. In "MODEL;Laser;" the first semicolon is the one skipped. Without a closing
  // semicolon the field counts as absent, while "MODEL:;" is present and empty.
  const Case cases[] = {
      {"plain field", "MFG:Quenrix;MODEL:Laser 5;CMD:NPAP;", "MODEL", 0, "Laser 5"},
      {"short key MDL only", "MFG:Quenrix;MDL:Laser 5;", "MODEL", 1, nullptr},
      {"inside another value, first counts", "DES:see MODEL:X1;MODEL:Laser;", "MODEL", 0, "X1"},
      {"no semicolon after", "MFG:Quenrix;MODEL:Laser", "MODEL", 1, nullptr},
      {"key ends the text", "MFG:Quenrix;MODEL", "MODEL", 1, nullptr},
      {"separator skipped whatever it is", "MODEL=Laser;", "MODEL", 0, "Laser"},
      {"separator is the semicolon", "MODEL;Laser;", "MODEL", 0, "Laser"},
      {"empty value", "MODEL:;", "MODEL", 0, ""},
      {"case-sensitive", "model:Laser;", "MODEL", 1, nullptr},
      {"empty text", "", "MODEL", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char value[64];
    // The fill lets the absent cases prove that the buffer was not touched, not even by a
    // terminating zero.
    std::memset(value, '#', sizeof value);
    uint32_t length = sizeof value;
    EXPECT_EQ(ExtractFromDeviceIdString(c.deviceId, c.key, value, &length), c.result);
    // After an uncut store the length still holds the capacity, not the size of the value, so a
    // caller has to measure the string itself.
    EXPECT_EQ(length, sizeof value) << "length changed without a cut";
    if (c.result == 0) {
      EXPECT_STREQ(value, c.value);
      // DeviceIdField has to agree with the buffer form on each case: an empty value is an empty
      // string, and only an absent one is nullopt.
      EXPECT_EQ(DeviceIdField(c.deviceId, c.key), std::string(c.value));
    } else {
      EXPECT_EQ(value[0], '#') << "stored although absent";
      EXPECT_EQ(DeviceIdField(c.deviceId, c.key), std::nullopt);
    }
  }
}

TEST(ExtractFromDeviceIdString, CutsAtCapacityAndReportsFullLength) {
  struct Case {
    const char* name;
    uint32_t capacity;
    const char* stored;
    // Changed only by a cut, and then set to the full value length without the zero. Capacity 9
    // holds eight characters and the zero, so it stays 9; capacity 4 stores "ABC" and reports 8.
    // At capacity 8 the value is cut although the length reads 8 before and after.
    uint32_t length;
  };
  // The value "ABCDEFGH" has 8 characters.
  const Case cases[] = {
      {"one shorter than capacity: whole", 9, "ABCDEFGH", 9},
      {"as long as capacity: cut by one", 8, "ABCDEFG", 8},
      {"longer than capacity", 4, "ABC", 8},
      {"capacity 1: empty", 1, "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char value[16];
    std::memset(value, '#', sizeof value);
    uint32_t length = c.capacity;
    EXPECT_EQ(ExtractFromDeviceIdString("MFG:Q;MODEL:ABCDEFGH;", "MODEL", value, &length), 0u);
    EXPECT_STREQ(value, c.stored);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(value[std::strlen(c.stored) + 1], '#') << "wrote past the zero";
  }
}

// The key is found, so the result is still 0 and the length tells the caller how many characters
// the value has, not counting the zero.
TEST(ExtractFromDeviceIdString, ZeroCapacityStoresNothingAndReportsLength) {
  char value[4] = {'#', '#', '#', '#'};
  uint32_t length = 0;
  EXPECT_EQ(ExtractFromDeviceIdString("MODEL:ABC;", "MODEL", value, &length), 0u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(value[0], '#');
}

// --- Serial number of a symbolic name --------------------------------------

TEST(ExtractSerialNumber, TakesInstancePartOfSymbolicName) {
  struct Case {
    const char* name;
    const char* symbName;
    const char* serial;
  };
  const char* const guid = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
  // The case table keeps pointers from c_str(), so these strings must stay alive and unchanged for
  // as long as the table is used.
  const std::string example = std::string("\\\\?\\usb#vid_1234&pid_0042#ab12cd#") + guid;
  const std::string pipe = example + "\\PIPE01";
  const std::string mixed = std::string("\\\\?\\usb#Vid_1234&Pid_0042#K7Q2#") + guid;
  const std::string capitals = std::string("\\\\?\\USB#VID_04B8&PID_0005#L12AB#") + guid;
  // The serial stands between the first two '#' after the product marker, so whatever follows the
  // second one, such as a pipe name, has no effect. If the marker or either '#' is missing, the
  // result is empty. In the two cases with two markers the expected one stands later in the name,
  // so simply taking the leftmost marker would wrongly give "first".
  const Case cases[] = {
      {"the example", example.c_str(), "ab12cd"},
      {"pipe path", pipe.c_str(), "ab12cd"},
      {"mixed-case marker", mixed.c_str(), "K7Q2"},
      {"capital marker", capitals.c_str(), "L12AB"},
      {"&Pid_ before &pid_", "\\\\?\\usb#vid_1&pid_2#first#x&Pid_3#second#", "second"},
      {"&pid_ before &PID_", "\\\\?\\usb#vid_1&PID_2#first#x&pid_3#second#", "second"},
      {"no marker", "\\\\?\\usb#vid_1234#ab12cd#{x}", ""},
      {"no # after marker", "\\\\?\\usb#vid_1234&pid_0042", ""},
      {"serial not closed", "\\\\?\\usb#vid_1234&pid_0042#ab12cd", ""},
      {"empty instance", "\\\\?\\usb#vid_1234&pid_0042##{x}", ""},
      {"empty name", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char serial[256];
    std::memset(serial, '#', sizeof serial);
    uint32_t length = sizeof serial;
    ExtractSerialNumber(c.symbName, serial, &length);
    EXPECT_STREQ(serial, c.serial);
    // Here the length excludes the terminating zero, unlike the length from StoreDeviceIdReply.
    EXPECT_EQ(length, std::strlen(c.serial));
    EXPECT_EQ(InstancePart(c.symbName), c.serial);
  }
}

// The instance parts Inst_0 and inst_3 are well formed between their '#', yet they must not be
// reported as serial numbers.
TEST(ExtractSerialNumber, InstFormClearsBufferAndGivesZero) {
  for (const char* name : {"\\\\?\\usb#vid_1234&pid_0042#Inst_0#{x}",
                           "\\\\?\\usb#vid_1234&pid_0042#inst_3#{x}"}) {
    SCOPED_TRACE(name);
    char serial[8];
    std::memset(serial, '#', sizeof serial);
    uint32_t length = sizeof serial;
    ExtractSerialNumber(name, serial, &length);
    EXPECT_EQ(length, 0u);
    // The whole capacity has to be zeroed, not just the first byte.
    for (char c : serial) EXPECT_EQ(c, '\0');
    EXPECT_EQ(InstancePart(name), "");
  }
}

TEST(ExtractSerialNumber, CutsToCapacityLessOne) {
  const std::string longSerial(300, 'S');
  const std::string name = "\\\\?\\usb#vid_1234&pid_0042#" + longSerial + "#{x}";
  struct Case {
    uint32_t capacity;
    uint32_t stored;
  };
  // The length returned is what was stored, not the full 300 characters, so a cut cannot be told
  // from it. ExtractFromDeviceIdString differs here and reports the full length. Capacity 1 leaves
  // room for the zero only.
  for (const Case c : {Case{256, 255}, Case{4, 3}, Case{1, 0}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<char> serial(c.capacity + 1, '#');
    uint32_t length = c.capacity;
    ExtractSerialNumber(name.c_str(), serial.data(), &length);
    EXPECT_EQ(length, c.stored);
    EXPECT_EQ(std::string(serial.data()), std::string(c.stored, 'S'));
    EXPECT_EQ(serial[c.capacity], '#') << "wrote past the capacity";
  }
}

// --- Token tests and class flags -------------------------------------------

TEST(DeviceIdTokens, AcceptanceCpdFormsAndClassFlags) {
  struct Case {
    const char* deviceId;
    bool accepted;
    bool cpd;
    bool forms;
    uint16_t flags;
  };
  // Acceptance needs a blank before NPAP and a comma or semicolon right after it, so "PCL, NPAP;"
  // passes while ":NPAP," and " NPAP ;" do not. The four results are independent: "qnpap" is
  // accepted but is no CPD hit, and "MODEL:forms;" is a forms hit without being accepted. The
  // flags start at 0x0003; QNPAP makes them 0x000B, CPDNPA001 makes them 0x002B, and a forms token
  // gives 0x0000 even beside a CPD token.
  const Case cases[] = {
      {"MFG:Quenrix;MODEL:Laser 5;CMD:PCL;", true, false, false, 0x0003},
      {"MFG:Other;CMD:NPAP,PCL;", false, false, false, 0x0003},    // no blank before NPAP
      {"MFG:Other;CMD:NPAP;", false, false, false, 0x0003},
      {"MFG:Other;CMD:PCL, NPAP,PJL;", true, false, false, 0x0003},
      {"MFG:Other;CMD:PCL, NPAP;", true, false, false, 0x0003},
      {"MFG:Other;CMD:PCL, NPAP ;", false, false, false, 0x0003},
      {"CMD:QNPAP;", true, true, false, 0x000B},
      {"CMD:qnpap;", true, false, false, 0x0003},
      {"CMD:Qnpap;", true, false, false, 0x0003},
      {"CMD:CPDNPA001;", true, true, false, 0x002B},
      {"CMD:cpdnpa001;", true, true, false, 0x002B},
      {"CMD:Cpdnpa001;", true, true, false, 0x002B},
      {"CMD:CPDNPA0;", false, false, false, 0x0003},
      {"CMD:CPDNPA00;MODEL:FORMS 1;", true, true, true, 0x0000},
      {"CMD:QNPAP;DES:Forms;", true, true, true, 0x0000},
      {"MODEL:forms;", false, false, true, 0x0000},
      {"CMD:QNPAP,CPDNPA00;", true, true, false, 0x000B},
      {"MFG:QUENRIX;", false, false, false, 0x0003},
      {"MFG:quenrix;", false, false, false, 0x0003},
      {"", false, false, false, 0x0003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceId);
    EXPECT_EQ(IsAcceptedDeviceId(c.deviceId), c.accepted);
    EXPECT_EQ(IsCpdDeviceId(c.deviceId), c.cpd);
    EXPECT_EQ(IsFormsDeviceId(c.deviceId), c.forms);
    EXPECT_EQ(DeviceClassFlags(c.deviceId), c.flags);
  }
}

// The CPD and forms tests write their trace lines, stamped, only on a hit by a
// CPD or forms token; "QNPAP" and the class flags are silent.
class DeviceIdTokenLogTest : public ::testing::Test {
 protected:
  // The simulator, the detach flag and the level mask are shared by the whole process, so each
  // test sets them afresh and TearDown clears the mask to keep later tests from tracing.
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(500);
    g_dllProcessDetach.store(0);
  }
  void TearDown() override { log::g_levelMask.store(0); }

  // Runs the body with tracing on and returns the whole log file. The mask and the writer must be
  // set up before the body runs, and the writer must be stopped and flushed before the file is
  // read, or lines could still be missing from it.
  std::string Logged(const std::function<void()>& body) {
    log::g_levelMask.store(log::kTrace);
    EXPECT_TRUE(log::Start());
    body();
    log::StopWriterAndFlush();
    std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
    std::stringstream text;
    // If no file was written, the stream inserts nothing and the result is an empty string, which
    // is what the silent cases expect.
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(DeviceIdTokenLogTest, TraceLinesOfCpdAndFormsTests) {
  // Two times of day in a row, the second with a fraction of one to three digits, then one blank.
  const std::string stamp = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]: [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{1,3} ";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;  // regular expression of the whole file
  };
  // Parentheses and the bar are escaped because the expected text is a regular expression. The CPD
  // line names the token in capitals although the input is "Cpdnpa001". The QNPAP case also
  // carries CPDNPA00 and still expects no line, and the class flags case holds both a CPD and a
  // forms token.
  const Case cases[] = {
      {"CPD token", [] { IsCpdDeviceId("CMD:Cpdnpa001;"); },
       stamp + "isCPDPrinter\\(\\): got CPDNPA001 \\|'ing CPD_INKJET_001 bit \n\n"},
      {"QNPAP is silent", [] { IsCpdDeviceId("CMD:QNPAP,CPDNPA00;"); }, ""},
      {"no CPD token", [] { IsCpdDeviceId("CMD:PCL;"); }, ""},
      {"forms token", [] { IsFormsDeviceId("MODEL:forms 2;"); },
       stamp + "isCPDPrinter\\(\\): got FORMS printer  \n\n"},
      {"no forms token", [] { IsFormsDeviceId("MODEL:FORM;"); }, ""},
      {"class flags are silent", [] { DeviceClassFlags("CMD:CPDNPA00;DES:Forms;"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Logged(c.call);
    // regex_match has to cover the whole text, so an extra or repeated line fails the case, and an
    // empty pattern matches only an empty log.
    EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;
  }
}

// --- Port names --------------------------------------------------------------

TEST(BuildPortName, BlanksToUnderscoreCapitalsToSmall) {
  struct Case {
    const char* model;
    const char* serial;
    const char* port;
  };
  // Each blank becomes its own underscore, so two blanks give two. The brackets appear only with a
  // non-empty serial, which is converted like the model. Other characters, including '/' and '#',
  // pass through unchanged.
  const Case cases[] = {
      {"Laser 5", "K7Q2", "usb-laser_5(k7q2)"},
      {"Laser 5", "", "usb-laser_5"},
      {"Ab 12", "X9", "usb-ab_12(x9)"},
      {"Model_5_Plus", "", "usb-model_5_plus"},
      {"A  B", "S N", "usb-a__b(s_n)"},
      {"X-1/2.3", "Q#7", "usb-x-1/2.3(q#7)"},
      {"\xC4rger", "", "usb-\xC4rger"},  // only A to Z change
      {"", "", "usb-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(BuildPortName(c.model, c.serial), c.port);
  }
}

// --- Read size -----------------------------------------------------------------

TEST(ReadPktSize, SixtyFourOnCaseSensitiveModelHit) {
  const std::vector<std::string> models = {"LX 300", "LX300", "lx 300", "lx300", "4711"};
  struct Case {
    const char* deviceId;
    uint32_t size;
  };
  // Each list entry is searched as a substring of the whole device ID, not just of the MODEL
  // field: "4711" is found inside "X47119" in SN. "Lx 300" matches none of the listed spellings
  // and stays at 32, and "LX 30" is too short to contain an entry.
  const Case cases[] = {
      {"MFG:Quenrix;MODEL:LX 300;", 64},
      {"MFG:Quenrix;MODEL:Lx 300;", 32},
      {"MFG:Quenrix;MODEL:Super lx300e;", 64},
      {"MFG:Quenrix;MODEL:Laser;SN:X47119;", 64},  // a number anywhere counts
      {"MFG:Quenrix;MODEL:LX 30;", 32},
      {"", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceId);
    EXPECT_EQ(ReadPktSize(c.deviceId, models), c.size);
  }
}

// An empty string is found in any text, so an empty entry that was not skipped would turn every
// size into 64. Skipping it must not end the search either: with {"", "LX"} the second entry still
// gives 64.
TEST(ReadPktSize, EmptyListAndEmptyEntriesGiveThirtyTwo) {
  EXPECT_EQ(ReadPktSize("MFG:Quenrix;MODEL:LX 300;", {}), 32u);
  EXPECT_EQ(ReadPktSize("MFG:Quenrix;MODEL:LX 300;", {"", "ZZ"}), 32u);
  EXPECT_EQ(ReadPktSize("MFG:Quenrix;MODEL:LX 300;", {"", "LX"}), 64u);
}

}  // namespace
}  // namespace qen
