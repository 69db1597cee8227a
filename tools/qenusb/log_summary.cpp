/*
 * Turns a diagnostic log into a printed report. ExplainLog reads the stream once into a ParsedLog,
 * lets Summariser count its events into a LogSummary, prints that and, if asked, lists the
 * packets. ParseLog tries a line as a hex dump first and then against the format table. Summariser
 * replays the events in log order, because the outcome of a write call follows from the lines
 * between its start and its end. PacketFramer works on the dumps alone and cuts them at packet
 * borders. Both later stages take the finished ParsedLog and leave it unchanged.
 */
#include "log_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace qenusb {
namespace {

// ---------------------------------------------------------------------------
// Line patterns: the module's own format texts, one row per line kind.
//
// A row's format is matched against a message as printf would have written
// it: %s is any text, %d a signed and %u an unsigned decimal, %x hexadecimal
// digits; "%s.%u" (or "%s %u") is the caller's time stamp. Line feeds and
// blanks at the ends of a format do not take part.

struct LinePattern {
  // Chooses the branch in Summariser::Take, which picks fields by position. Rows of one kind must
  // therefore print the fields used there in the same order: the two-field PortMapped rows all
  // name the system port first and the custom name second.
  LineKind kind;
  const char* format;
  // The key under which Take counts DiscoveryFailed, ReadPipeError, ResponseWaitTimeout and
  // PipeWriteError lines. Rows with the same text add up to one count, as the two CRC rows do.
  const char* what;
};

// Rows are tried from top to bottom and the first match wins, so a narrow format has to stand
// above a wider one that would accept the same text. The CTLPIPE row of OpenUsbHandle() is such a
// case: the ReadPipeOpenFailed row further down would also match it, with "CTLPIPE ..." as part of
// its %s, and count a control pipe as a failed pipe. The misspellings belong to the texts being
// matched, so correcting one here would stop its lines from being recognised.
constexpr LinePattern kLinePatterns[] = {
    // Module start and stop, open, close and shutdown.
    {LineKind::Other, "QENUSB32.DLL started", ""},
    {LineKind::Other, "Got InitializeUSBDLL", ""},
    {LineKind::Other, "InitializeUSBDLL(): returning TRUE", ""},
    {LineKind::Other, "Gotten DLL_PROCESS_ATTACH and HAD CALLED InitializeUSBDLL() already", ""},
    {LineKind::Other, "USB32DLL: CreateMutex()  for %s failed with LastError:%d\n", ""},
    {LineKind::Other, "%s.%uGot DLL_PROCESS_DETACH  \n", ""},
    {LineKind::Other, "USB32DLL: Got DLL_PROCESS_DETACH - %d - Cleaning up %s \n", ""},
    {LineKind::Other, "DLL_PROCESS_DETACH, closed handle:%d, to hmtxDevHbidiMap\n", ""},
    {LineKind::Other, "DLL_PROCESS_DETACH: error:%d closing handle:%d, to hmtxDevHbidiMap\n", ""},
    {LineKind::Other, "while DLL_PROCESS_DETACH, %s", ""},
    {LineKind::Other, "%s.%u DLL_PROCESS_DETACH returning TRUE  \n", ""},
    {LineKind::Other, "USB32DLL: DLL_PROCESS_DETACH returning TRUE\n", ""},
    {LineKind::Other, "Got and not presently supported - returning NET_OKAY from NetEnumbyUNC()", ""},
    {LineKind::ExportException, "%s.%u%s Exception\n", ""},
    {LineKind::Other, "%s.%u Got NetOpen with HBIDI:%d, callBack:%d", ""},
    {LineKind::Other, "Got NetOpen()", ""},
    {LineKind::Other, "Got NetOpen - Could not validateBidiHandle, returning NET_FAIL", ""},
    {LineKind::Other, "%s.%u NetOpen(): set pfnCallBack to:%d  \n", ""},
    {LineKind::Other, "Got NetOpen() - returning NET_OKAY", ""},
    {LineKind::Other, "%d setThreadToShutdown(%d): %s", ""},
    {LineKind::Other, "%d %s Totaltime=%d mil sec, rc=%s.", ""},
    {LineKind::Other, "setThreadToShutdown(): %s", ""},
    {LineKind::Other, "Exit id not found in devHbidiMap", ""},
    {LineKind::Other, "Got NetClose(%d):", ""},
    {LineKind::Other, "NetClose(%d): exit", ""},
    {LineKind::Other, "NetShutdown(): %s", ""},
    {LineKind::Other, "%s.%u ShutDownReadThread(): successfully terminated readthread:%d", ""},
    {LineKind::Other, "%s.%u ShutDownReadThread(): Error:%d terminating readthread:%d", ""},

    // Device ID, filtered open, pipes and writes.
    {LineKind::Other,
     "%s.%u GetDeviceIdString(): got an INVALID_HANDLE_VALUE, returning API_FAIL for ctlPipeName:%s \n", ""},
    {LineKind::Other, "%s.%u isCPDPrinter(): got CPDNPA001 |'ing CPD_INKJET_001 bit \n", ""},
    {LineKind::Other, "%s.%u isCPDPrinter(): got FORMS printer  \n", ""},
    {LineKind::Other, "Cannot get VID\n", ""},
    {LineKind::Other, "Cannot get PID\n", ""},
    {LineKind::Other, "myCreateFile(): this is a USBSCAN device, don't open it\n", ""},
    {LineKind::Other, "myCreateFile(): this is a USBSTOR device, don't open it\n", ""},
    {LineKind::Other, "myCreateFile(%s)\n", ""},
    {LineKind::Other, "This is a USB Fax Modem, so skip it completely\n", ""},
    {LineKind::Other, "Calling CreateFile() to open the file\n", ""},
    {LineKind::Other, "OpenUsbHandle()->CreateFile Failed to give a handle to PIPE00 \n", ""},
    {LineKind::PipeWriteError, "Write::DotIt: WriteFile error lastErr=%d, will sleep&retry",
     "pipe write failed, retried"},
    {LineKind::PipeWriteError, "Write::DotIt: Exit WriteFile error rc=API_FAIL, lastErr=%d",
     "pipe write failed after its retry"},

    // Address and information queries.
    {LineKind::Other, "%s.%u Got NetEnumSpecificAddr with HBIDI: %d \n", ""},
    {LineKind::Other,
     "%s.%u Got NetEnumSpecificAddr with HBIDI: %d filling the pAddr->USB_struct.szPortName as: %s \n", ""},
    {LineKind::Other, "Got NetGetSpecificAddr -  returning NET_OKAY", ""},
    {LineKind::Other, "%s.%u Got NetGetInfo with HBIDI:%d \n", ""},
    {LineKind::Other,
     "USB32DLL: NetGetInfo() - The OS is not Win2000 or later version, NOT ENUMERATING returning NET_FAIL", ""},
    {LineKind::Other, "%s.%u NetGetInfo(): Returning NET_OKAY, as we no longer enumerate any custom ports \n", ""},
    {LineKind::Other, "%s.%u NetGetInfo(): Returning NET_FAIL for other \"type\"\n", ""},

    // Discovery.
    {LineKind::DeviceRead, "ProcessFoundDevice(): ModelName:%s, szSerialNumber:%s", "device read"},
    {LineKind::DevicePortName, "ProcessFoundDevice(): szPortName:%s", "port name built"},
    {LineKind::DeviceNotPrinter, "ProcessFoundDevice(): unknown prt w/ deviceID:%s",
     "device that is no printer skipped"},
    {LineKind::DeviceOpenRefused,
     "ProcessFoundDevice(): myCreateFile() failed error:%d, rc=INVALID HANDLE VALUE, symbName:%s",
     "device open refused"},
    {LineKind::DiscoveryFailed, "EnumerateQenUsbDevices(): SetupDiGetClassDevs() failed error:%d",
     "device list unavailable"},
    {LineKind::DiscoveryFailed,
     "EnumerateQenUsbDevices(): SetupDiEnumDeviceInfo failed, Indx:%d, erorr:%d",
     "device entry unreadable"},
    {LineKind::DiscoveryFailed,
     "EnumerateQenUsbDevices(): SetupDiEnumDeviceInterfaces failed, Indx:%d, erorr:%d",
     "device interface unreadable"},
    {LineKind::DiscoveryFailed,
     "ProcessFoundDevice(): SetupDiGetInterfaceDeviceDetail fail, error:%d, rc=INVALID HANDLE VALUE",
     "device path unreadable"},
    {LineKind::DiscoveryFailed, "ExtractFromDeviceIdString(): could not find %s in DeviceIdStr:%s",
     "device ID without a model"},
    {LineKind::Other, "ProcessFoundDevice(): Enter", ""},

    // Enumeration and port names.
    {LineKind::PortMapped, "%s.%u NetEnumSpecificPort(): for portName:%s, mapped to customPortName:%s \n", ""},
    {LineKind::PortMapped, "%s.%u NetEnumSpecificPort(): for portName:%s, maped to customPortName:%s \n", ""},
    {LineKind::PortMapped, "%s.%u NetEnumSpecific(): for portName:%s, mapped to customPortName:%s \n", ""},
    {LineKind::PortMapped, "%s.%u NetEnumSpecific(): for portName:%s, maped to customPortName:%s \n", ""},
    {LineKind::PrinterReported,
     "%s.%u NetEnumSpecificPort(): for portName:%s, callBack with thePrinter.bibiHandle:%d \n", ""},
    {LineKind::PrinterReported,
     "%s.%u NetEnumSpecific(): for portName:%s, callBack with thePrinter.bibiHandle:%d \n", ""},
    {LineKind::Other, "%s.%uGot NetEnumerate with  callBack:%d \n", ""},
    {LineKind::Other, "%s.%u NetEnumerate(): calling NetEnumSpecificPort(%s) \n", ""},
    {LineKind::Other, "%s.%u Got NetEnumSpecificPort with pPortName:%s, callBack:%d", ""},
    {LineKind::Other, "%s.%u Got NetEnumSpecific with pPortName:%s, callBack:%d", ""},
    {LineKind::Other, "devPortNameMap entry: %s \n", ""},
    {LineKind::Other, "%s.%u NetEnumSpecificPort(): got CPDNPA001 |'ing CPD_INKJET_001 bit \n", ""},
    {LineKind::Other, "%s.%u NetEnumSpecific(): got CPDNPA001 |'ing CPD_INKJET_001 bit \n", ""},
    {LineKind::Other, "EnumSpecificPort: Successfully wrote START_NPA_MODE\n", ""},
    {LineKind::Other, "Got NetEnumSpecificPortPort - returning NET_OKAY", ""},
    {LineKind::Other, "Got NetEnumSpecificPort - returning NET_OKAY", ""},
    {LineKind::Other, "Got NetEnumSpecificPort - returning NET_FAIL", ""},
    {LineKind::Other, "Got NetEnumSpecific() - returning NET_FAIL", ""},
    {LineKind::Other, "Got NetEnumSpecific - returning NET_FAIL", ""},
    {LineKind::Other,
     "USB32DLL: NetEnumerate() - The OS is not Win2000 or later version, NOT ENUMERATING returning NET_FAIL", ""},
    {LineKind::Other,
     "USB32DLL: NetEnumSpecific() - The OS is not Win2000 or later version, NOT ENUMERATING returning NET_FAIL", ""},
    {LineKind::Other, "%s.%u GetSymbolicNameFromRegistry(): called with sysPortName:%s  \n", ""},
    {LineKind::Other, "%s.%u GetSymbolicNameFromRegistry(): portNumber:%d matched \n", ""},
    {LineKind::Other, "%s.%u GetSymbolicNameFromRegistry(): portNumber:%d Linked == 1 \n", ""},
    {LineKind::Other,
     "%s.%u GetSymbolicNameFromRegistry(): portNumber:%d Linked == 1 and symbolicName:%s \n", ""},
    {LineKind::Other, "%s.%u GetSymbolicNameFromRegistry(): sysPortName:%s returning API_FAIL \n", ""},

    // NetWrite. Every line with "[%d]" names the printer's handle first.
    {LineKind::WriteCalled,
     "\n\n%s.%u  NetWrite called with HBIDI:%d, lenData:%d, Function:%x resBufLen:%d, *Status=%d", ""},
    {LineKind::WriteHandleRejected, "Got NetWrite() - Could not validateBidiHandle, returning NET_FAIL",
     ""},
    {LineKind::Other, "%s.%u NetWrite[%d]:  Waiting for hmtxNetWrite \n", ""},
    {LineKind::Other, "%s.%u NetWrite[%d]:  Got hmtxNetWrite \n", ""},
    {LineKind::BadRequestKind, "%s.%u NetWrite[%d]: switch(*Status) default, timeSpent: %d milli sec\n",
     ""},
    {LineKind::FailureExit, "%s.%u NetWrite[%d]: Exit rc=NET_FAIL, Released hmtxNetWrite\n", ""},
    {LineKind::PrintTimeout,
     "%s.%u NetWrite[%d]:  NPA_PRINT data gotten NETWRITE_TIMEOUT after waiting for RESPONSE_WAIT_TIME :%d \n",
     ""},
    {LineKind::Other, "NetWrite():  NPA_PRINT data gotten ACK\n", ""},
    {LineKind::Other, "NetWrite(): NPA_PRINT data gotten error bit set  (flags & 0x80) \n", ""},
    {LineKind::BusyResend,
     "%s.%u NetWrite[%d]:  NPA_PRINT data gotten flag byte == 0x92 (printer busy, rejected pkt), so "
     "resend the PrintPkt after sleeping for %d ms , printDataRetries:%d \n",
     ""},
    {LineKind::PrintEnd, "%s.%u NetWrite[%d]: timeSpent : %d milli sec \n", ""},
    {LineKind::Other, "NetWrite(): Released hmtxNetWrite \n", ""},
    {LineKind::WriteFailed,
     "%s.%u NetWrite[%d]: ioFactory.Write() failed, timeSpent:%d mili sec, *Status=NETWRITE_NPAFAIL\n", ""},
    {LineKind::QueryNoReplyWanted, "%s.%u NetWrite[%d] NPA_QUERY wrote successfully - didn't want reply\n",
     ""},
    {LineKind::QueryErrorBit, "%s.%u NetWrite[%d]:  NPA_QUERY got error bit set \n", ""},
    {LineKind::QueryNoReply,
     "%s.%u NetWrite[%d]: NPA_QUERY (DEVERR_READFAIL) no reply to NPA cmd after %d millisecs\n", ""},
    {LineKind::NpaModeWriteFailed,
     "%s.%u NetWrite[%d]:  NPA_QUERY failed to write NPA cmd to set NPA_MODE ON, error:%d  \n", ""},
    {LineKind::NpaModeWritten,
     "%s.%u NetWrite[%d]: DEVERR_READFAIl, so, NPA_QUERY wrote NPA cmd to set NPA_MODE ON\n", ""},
    {LineKind::QueryRewriteFailed, "%s.%u NetWrite[%d]:  NPA_QUERY failed to write NPA query, error:%d  \n",
     ""},
    {LineKind::QueryTimeout,
     "%s.%u NetWrite[%d]: NPA_QUERY data gotten NETWRITE_TIMEOUT after RESPONSE_WAIT_TIME :%d\n", ""},
    {LineKind::QueryEnd, "%s.%u NetWrite[%d]: timeSpent : %d milli sec, Released hmtxNetWrite \n", ""},
    // The raw-data exit line is its first part followed by the time spent.
    {LineKind::RawWriteFailed,
     "%s.%u NetWrite[%d]: Exiting, NON_NPA_PRINT rc=NETWRITE_NPAFAIL"
     " timeSpent: %d milli sec, Released hmtxNetWrite, bytesWritten:%d",
     ""},
    {LineKind::RawWriteDone,
     "%s.%u NetWrite[%d]: Exiting, NON_NPA_PRINT rc=NETWRITE_OKAY"
     " timeSpent: %d milli sec, Released hmtxNetWrite, bytesWritten:%d",
     ""},

    // Document bracket and device ID.
    {LineKind::Other, "%s.%u Got NetStartDoc with HBIDI:%d \n", ""},
    {LineKind::Other, "Got NetStartDoc - Could not validateBidiHandle", ""},
    {LineKind::Other, "got FORMS printer", ""},
    {LineKind::NpaModeAtDocStart, "%s.%u NetStartDoc[%d]:  wrote NPA cmd to set NPA_MODE ON  \n", ""},
    {LineKind::Other, "%s.%u NetStartDoc[%d]:  failed to write NPA cmd to set NPA_MODE ON, eror:%d  \n", ""},
    {LineKind::Other, "%s.%u Got NetEndDoc with HBIDI:%d \n", ""},
    {LineKind::Other, "Got NetEndDoc - Could not validateBidiHandle", ""},
    {LineKind::Other, "%s.%u Got NetGetDeviceIDString with HBIDI:%d \n", ""},
    {LineKind::Other, "Got NetGetDeviceIDString%s", ""},

    // Response matching.
    {LineKind::ReadThreadStarted,
     "%s.%u GetResponse[%d]:hReadThread not existing -  started ReadThread and gotten hReadThread:%d  \n", ""},
    {LineKind::Other,
     "[%d, %x], %s.%u GetResponse: returncode is:%d (! WAIT_OBJECT_0), so retry waiting after 1 sec\n", ""},
    {LineKind::ResponseWaitTimeout,
     "[%d, %x], %s.%u GetResponse: RESPONSE_WAIT_TIMEOUT occured after a MAX of  %d ms, returning "
     "DEVERR_READFAIL \n",
     "response wait ran out (no answer queued)"},
    {LineKind::Other, "IoFactory::GetResponse(): found our LOOP_BACK_NPA_CMD rsp, delete,  LookAgain = TRUE", ""},
    {LineKind::Other, "%s.%u GetResponse: the command byte is different, so delete, and LookAgain \n", ""},
    {LineKind::Other,
     "%s.%u GetResponse: the response was read before the request was written, so delete, and "
     "LookAgain \n",
     ""},
    {LineKind::Other,
     "%s.%u NetWrite[%d]: discarded the answer to the query written without a reply buffer \n", ""},
    {LineKind::Other,
     "%s.%u NetWrite[%d]: no answer came to the query written without a reply buffer within %d ms \n",
     ""},
    {LineKind::Other,
     "%s.%u NetWrite[%d]: discarded %u responses that came before the request was written \n", ""},
    {LineKind::Other,
     "%s.%u NetWrite[%d]: %u responses were dropped from the full response queue since the last "
     "request \n",
     ""},
    {LineKind::Other,
     "%s.%u ReadPort[hBidi:%d](): response queue full (%d entries), dropped the oldest response, "
     "%u dropped since the last request \n",
     ""},

    // Read thread and read pipe.
    {LineKind::Other, "ReadThread - Could not validateBidiHandle, returning NET_FAIL", ""},
    {LineKind::Other, "%s.%u ReadPort[hBidi:%d](), going to call _endthreadex \n", ""},
    {LineKind::Other, "%s.%u ReadPort[hBidi:%d](), readPktSize: \n", ""},
    {LineKind::Other, "OpenUsbHandle():CreateFile Failed to give a handle to PIPE01 \n", ""},
    {LineKind::Other, "%s.%u OpenUsbHandle(): failed to otabin handle to CTLPIPE %s error: %d\n", ""},
    {LineKind::ReadPipeOpenFailed, "%s.%u OpenUsbHandle(): failed to otabin handle to %s error: %d\n", ""},
    {LineKind::ReadPipeRefresh,
     "USB32DLL: ReadPort[%d]: OpenUsbHandle(ReadPipe) gave a INVALID HANDLE to hPort, so going to do "
     "global enum to refresh",
     ""},
    {LineKind::Other, "USB2KDLL: ReadPort(): after reallocing responseBuf size is :%d \n", ""},
    {LineKind::Other,
     "%s.%u ReadPort[hBidi:%d](), we got released or dllProcessDetach, so going to commit suicide \n", ""},
    {LineKind::Other, "ReadPort[hBidi:%d](), Error:%d Closing readThread handle:%d,  \n", ""},
    {LineKind::Other, "ReadPort[hBidi:%d](), Closed readThread handle:%d \n", ""},
    {LineKind::Other, "%s.%u ReadPort[hBidi:%d](), going to call _endthreadex  after setting handle to NULL\n",
     ""},
    {LineKind::ReadThreadGaveUp,
     "%s.%u ReadPort[hBidi:%d](), we waited MAX_TIME_TO_OPEN HANDLE (%d min) and commiting suicide \n", ""},
    {LineKind::Other, "%s.%u ReadPort[hBidi:%d](), Error:%d Closing readThread handle:%d \n", ""},

    // Packet reader.
    {LineKind::Other, "%s.%u ReadPkt(): We got bIoPending as true \n", ""},
    {LineKind::ReadPipeError, "%s %u ReadPkt(): WaitForSingleObjectEx failed with error: %d \n",
     "read wait failed"},
    {LineKind::ReadPipeError, "%s %u ReadPkt(): GetOveLappedResult failed with error: %d \n",
     "read result unavailable"},
    {LineKind::ReadPipeError,
     "%s %u ReadPkt(Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror from ReadFileEx() - "
     "going to close read handle and return nothing \n",
     "read data error (CRC), read pipe closed and re-opened"},
    {LineKind::ReadPipeError,
     "%s %u ReadPkt(!Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror from ReadFileEx() - "
     "going to close read handle and return nothing \n",
     "read data error (CRC), read pipe closed and re-opened"},
    {LineKind::ReadPipeError, "ReadPkt(): after ReadFileEx() call got lastError:%d \n",
     "read error, read pipe closed and re-opened"},
    {LineKind::ReadPipeError, "ReadPkt(): after ReadFileEx(not pendingIO) call got lastError:%d \n",
     "read error, read pipe closed and re-opened"},
    {LineKind::ReadPipeError, "%s %u ReadPkt(Pending IO) error:%d  closing hRead \n",
     "read pipe could not be closed"},
    {LineKind::ReadPipeError, "%s %u ReadPkt(not pendingIO) error:%d  closing hRead \n",
     "read pipe could not be closed"},
    {LineKind::Other, "%s %u ReadPkt(): we did not get bIoPending\n", ""},
    {LineKind::Other, "2KUSBDLL: GetOveLappedResult(!IoPending) success currBytesRead :  %d \n", ""},
    {LineKind::Other, "%s %u ReadPkt(): readBuffer copied into resBuf; resBuf is: \n", ""},

    // Response reassembly.
    {LineKind::Other, "%s.%u ReadResponse(): *secondResBufCurrentLen: %d \n", ""},
    {LineKind::Other,
     "ReadResponse(): copied secondResBuf into ptrCurrPkt, (len:%d) and going to re-init secondresbuf \n",
     ""},
    {LineKind::Other, "ReadResponse(): !followOnPkt || (prevCurrPktLen > 0), going to call ReadPkt() \n", ""},
    {LineKind::Other, "%s.%u ReadResponse(): ReadPkt() did not read any thing \n", ""},
    {LineKind::Other, "%s.%u ReadResponse(): ReadPkt() returned with data as below \n", ""},
    {LineKind::Other, "ReadResponse(): copied ptrCurrPkt into prevCurrPkt (len:%d) and continueing \n", ""},
    {LineKind::Other,
     "%s.%u ReadResponse(): at the end of iteration, before checking for while condition, resBuf offset "
     "is:%d  \n",
     ""},
    {LineKind::Other, "ReadResponse(%s):", ""},
    {LineKind::Other, "ReadResponse(%s)", ""},
    {LineKind::Other, "ReadResponse Before RETURNING", ""},
    {LineKind::Other, "Not A5, but %s:", ""},
};

// One piece of a format: literal text, or a conversion ('s', 'd', 'u', 'x',
// 'c', or 'T' for the time stamp).
struct Piece {
  // Zero means literal text; with a conversion the text member stays empty.
  char conv = 0;
  std::string text;
};

struct CompiledPattern {
  // Points into the constant table, which lives as long as the program, so a match can be passed
  // around without copying the row.
  const LinePattern* row;
  std::vector<Piece> pieces;
  std::string anchor;  // the longest literal piece; a message without it cannot match
};

// Applied to the formats and to the messages alike, so that line feeds and blanks at the ends
// cannot make the two differ. The result is a view into the caller's text and lives no longer than
// that text. Tabs stay.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits a format into the pieces MatchFrom walks. "NetClose(%d): exit" becomes the literal
// "NetClose(", a 'd' and the literal "): exit". Only bare conversions are understood: with a width
// such as %5d the 5 would be taken for the conversion letter.
std::vector<Piece> CompileFormat(std::string_view format) {
  std::vector<Piece> pieces;
  auto literal = [&pieces](char c) {
    // Characters join the literal in progress, and a new piece begins only at the start or after a
    // conversion. Unbroken literals make longer anchors and spare MatchFrom extra steps.
    if (pieces.empty() || pieces.back().conv != 0) pieces.push_back(Piece{});
    pieces.back().text += c;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    // A percent sign that ends the format has no letter after it and counts as plain text.
    if (format[i] != '%' || i + 1 >= format.size()) {
      literal(format[i]);
      continue;
    }
    const char conv = format[i + 1];
    // The stamp has to be recognised before the plain conversions, or "%s.%u" would become a free
    // text field, a full stop and a number. Both separators, full stop and blank, give the same
    // 'T' piece.
    if (conv == 's' && i + 3 < format.size() && (format[i + 2] == '.' || format[i + 2] == ' ') &&
        format[i + 3] == '%' && i + 4 < format.size() && format[i + 4] == 'u') {
      pieces.push_back(Piece{'T', {}});
      // Four characters here and one from the loop step over the five of "%s.%u".
      i += 4;
    } else if (conv == '%') {
      // "%%" prints one percent sign, so it extends the literal around it.
      literal('%');
      ++i;
    } else {
      pieces.push_back(Piece{conv, {}});
      ++i;
    }
  }
  return pieces;
}

// Compiles the table at the first call and returns the same vector from then on; a long log would
// otherwise compile every format again for every line.
const std::vector<CompiledPattern>& Patterns() {
  // Built once per process; the tool is single-threaded.
  static const std::vector<CompiledPattern> compiled = [] {
    std::vector<CompiledPattern> out;
    for (const LinePattern& row : kLinePatterns) {
      CompiledPattern p{&row, CompileFormat(Trim(row.format)), {}};
      for (const Piece& piece : p.pieces) {
        // The comparison is strict, so the first of several equally long literals becomes the
        // anchor. A format without literal text keeps an empty one.
        if (piece.conv == 0 && piece.text.size() > p.anchor.size()) p.anchor = piece.text;
      }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return compiled;
}

// Plain comparisons of ASCII ranges: the locale has no influence, and a char with a negative value
// is simply no digit, where the <cctype> functions would need a cast first.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "HH:MM:SS" at pos.
bool TimeOfDayAt(std::string_view t, size_t pos, int32_t* seconds) {
  // Eight characters must be left from pos on, which makes the indexing below valid.
  if (pos + 8 > t.size()) return false;
  // The six digit positions; the colons at 2 and 5 are checked after them. Only the shape counts,
  // not the range: 25:00:00 passes as 90000 seconds. Even 99:99:99 gives 362439, which still fits
  // an int32_t once callers multiply it by 1000.
  for (size_t k : {0u, 1u, 3u, 4u, 6u, 7u}) {
    if (!IsDigit(t[pos + k])) return false;
  }
  if (t[pos + 2] != ':' || t[pos + 5] != ':') return false;
  // Reads two digits as a number, so 01:02:03 becomes 3600 + 120 + 3 = 3723.
  auto two = [&](size_t k) { return (t[pos + k] - '0') * 10 + (t[pos + k + 1] - '0'); };
  *seconds = two(0) * 3600 + two(3) * 60 + two(6);
  return true;
}

// The caller's stamp "HH:MM:SS.m" (one to three millisecond digits; the packet
// reader writes a blank instead of the full stop). Returns its length, or 0.
size_t StampAt(std::string_view t, size_t pos, LogTime* time) {
  int32_t seconds = 0;
  if (!TimeOfDayAt(t, pos, &seconds)) return 0;
  size_t at = pos + 8;
  // A bare time of day is not enough: without a separator after the seconds it is no caller's
  // stamp.
  if (at >= t.size() || (t[at] != '.' && t[at] != ' ')) return 0;
  ++at;
  int32_t millis = 0;
  size_t digits = 0;
  // The digits are a count of milliseconds and not a decimal fraction: 12:00:00.5 means 5 ms, and
  // 12:00:00.500 means 500 ms.
  while (at < t.size() && IsDigit(t[at]) && digits < 3) {
    millis = millis * 10 + (t[at] - '0');
    ++at;
    ++digits;
  }
  // A fourth digit shows that the number is something else, so the whole stamp is refused rather
  // than read in part.
  if (digits == 0 || (at < t.size() && IsDigit(t[at]))) return 0;
  // The caller's time is written only here, after every check, and stays as it was on failure.
  time->millis = seconds * 1000 + millis;
  return at - pos;
}

// The stamp is kept apart from args. In a row such as "%s.%u NetWrite[%d]: ..." the handle is
// therefore args[0], and the index does not depend on whether a row has a stamp.
struct MatchState {
  std::vector<std::string> args;
  LogTime stamp;
};

// Matches pieces from i on against t from pos on, trying the alternatives by recursion. The
// branches add a field before they recurse and remove it when the rest fails, so after a match
// args holds the fields of the successful path in format order. pos is at most t.size() on each
// call, as compare and substr demand.
bool MatchFrom(const std::vector<Piece>& pieces, size_t i, std::string_view t, size_t pos,
               MatchState& m) {
  // Text left over after the last piece means no match. This is what keeps a short format from
  // claiming a longer message that only begins like it.
  if (i == pieces.size()) return pos == t.size();
  const Piece& p = pieces[i];
  switch (p.conv) {
    case 0:
      return t.compare(pos, p.text.size(), p.text) == 0 &&
             MatchFrom(pieces, i + 1, t, pos + p.text.size(), m);
    case 'T': {
      LogTime time;
      const size_t n = StampAt(t, pos, &time);
      if (n == 0) return false;
      // Not undone if the rest fails. MatchLine clears the state before each pattern, so a stale
      // stamp cannot reach the next one.
      m.stamp = time;
      return MatchFrom(pieces, i + 1, t, pos + n, m);
    }
    case 'd':
    case 'u':
    case 'x': {
      size_t end = pos;
      // Only a signed field may have a minus sign, and a sign without digits still fails at the
      // check below.
      if (p.conv == 'd' && end < t.size() && t[end] == '-') ++end;
      const size_t digitsFrom = end;
      while (end < t.size() && (p.conv == 'x' ? IsHex(t[end]) : IsDigit(t[end]))) ++end;
      // A numeric field needs at least one digit; an empty one is no match.
      if (end == digitsFrom) return false;
      // The longest run of digits is taken and not shortened later. In a row, the text after %x
      // must therefore not begin with a hex digit, because the run would swallow it.
      m.args.emplace_back(t.substr(pos, end - pos));
      if (MatchFrom(pieces, i + 1, t, end, m)) return true;
      m.args.pop_back();
      return false;
    }
    case 'c':
      // A character field needs one character, whereas a %s may be empty.
      if (pos >= t.size()) return false;
      m.args.emplace_back(t.substr(pos, 1));
      if (MatchFrom(pieces, i + 1, t, pos + 1, m)) return true;
      m.args.pop_back();
      return false;
    default: {  // 's': the shortest text that lets the rest match
      // A %s at the end of the format takes whatever is left, even nothing, and needs no search.
      if (i + 1 == pieces.size()) {
        m.args.emplace_back(t.substr(pos));
        return true;
      }
      const Piece& next = pieces[i + 1];
      // Lengthens the field until the rest fits. For the format "%s.%u%s Exception" and the name
      // "Some Exception" before the final " Exception", the field is first "Some"; text is then
      // left over, so the search goes on and yields "Some Exception".
      for (size_t end = pos; end <= t.size(); ++end) {
        if (next.conv == 0) {
          // The field can end only where the next literal starts, so the loop leaps there instead
          // of testing each position. If the literal does not occur again, a longer field cannot
          // help and the search is over.
          end = t.find(next.text, end);
          if (end == std::string_view::npos) return false;
        }
        m.args.emplace_back(t.substr(pos, end - pos));
        if (MatchFrom(pieces, i + 1, t, end, m)) return true;
        m.args.pop_back();
      }
      return false;
    }
  }
}

// Returns the first pattern in table order that covers the whole text. The fields in m are
// meaningful only when the result is not null.
const CompiledPattern* MatchLine(std::string_view text, MatchState& m) {
  for (const CompiledPattern& p : Patterns()) {
    // One plain search rules out a format before the recursive matching starts. The anchor has to
    // be in any text the format could print, so nothing is lost by it.
    if (!p.anchor.empty() && text.find(p.anchor) == std::string_view::npos) continue;
    // A pattern that failed may have left its stamp, which would otherwise be credited to this
    // one.
    m = MatchState{};
    if (MatchFrom(p.pieces, 0, text, 0, m)) return &p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Dump lines: a label in a field of at least ten characters, then "%02X "
// per byte; a line is written once it passes 75 characters, the rest of the
// dump follows on lines that start with ten blanks.

constexpr const char* kDumpLabels[] = {
    "Wrote:",
    "Wrote after setting NPA mode:",
    "ReadPkt(): resBuf: ",
    "READ_FROM_DEVICE : ",
    "WRITE    : ",
    "RESPONSE : ",
    "GetResponse(): response in deque is:",
    "ResponseBuffer:",
    "FollowON Pkt:",
    "FollowOn Pkt:",
    "responseBuf:",
    "secondResBuf:",
};

// The least width of the label field. "Wrote:" has 6 characters, so its bytes begin at column 10
// after four blanks, while a longer label is followed by the bytes directly.
constexpr size_t kLabelField = 10;
constexpr size_t kDumpLineLimit = 75;

// Returns how many bytes a line holds before it is written: a line ends with the first byte that
// takes it past the limit. For the 29 characters of "Wrote after setting NPA mode:" that is 46 / 3
// + 1 = 16 bytes, since 15 reach column 74 and 16 reach 77. A start beyond the limit still takes
// one byte.
size_t BytesPerLine(size_t startWidth) {
  return startWidth > kDumpLineLimit ? 1 : (kDumpLineLimit - startWidth) / 3 + 1;
}

// Parses the "XX XX ... [...]" part of a dump line. A last byte cut by the end
// of the log is dropped and marks the dump as cut.
bool ParseHexRun(std::string_view s, std::vector<uint8_t>* bytes, bool* cut) {
  size_t at = 0;
  while (at < s.size()) {
    if (s.substr(at) == "...") {
      *cut = true;
      return true;
    }
    // A byte is two digits followed by a blank or the end. A longer hex word such as "A500" is
    // refused, which keeps ordinary words made of hex letters from passing as dump data.
    if (at + 1 < s.size() && IsHex(s[at]) && IsHex(s[at + 1]) &&
        (at + 2 == s.size() || s[at + 2] == ' ')) {
      bytes->push_back(static_cast<uint8_t>(std::stoul(std::string(s.substr(at, 2)), nullptr, 16)));
      // Steps over the blank as well. After a last byte without a blank this goes one past the
      // end, which the loop condition handles.
      at += 3;
      continue;
    }
    // One digit at the end of the line is half a byte. It is left out, and the caller learns from
    // the cut mark that data is missing.
    if (at + 1 == s.size() && IsHex(s[at])) {
      *cut = true;
      return true;
    }
    return false;
  }
  return true;
}

struct DumpLine {
  const char* label = nullptr;  // null for a continuation line
  std::vector<uint8_t> bytes;
  // Set by the "..." ending or by half a byte. It rules out full, so nothing more is joined to
  // this line's dump.
  bool cut = false;
  // Means that the line holds exactly BytesPerLine bytes. A dump may also happen to end there, so
  // full says that more lines can follow, not that they will.
  bool full = false;
};

// Tells a first line, a continuation line and anything else apart. Needs the line untrimmed,
// because the columns of the label field and the ten leading blanks carry the meaning. *line is
// written only when the result is true.
bool ParseDumpLine(std::string_view text, DumpLine* line) {
  for (const char* l : kDumpLabels) {
    const std::string_view label(l);
    if (text.compare(0, label.size(), label) != 0) continue;
    const size_t width = std::max(kLabelField, label.size());
    // A text no longer than the field is a label without data; it still counts as a dump, one with
    // no bytes.
    std::string_view rest = text.size() > width ? text.substr(width) : std::string_view();
    if (text.size() > label.size() &&
        text.substr(label.size(), std::min(text.size(), width) - label.size()).find_first_not_of(' ') !=
            std::string_view::npos) {
      // The gap between a short label and column 10 must be blank. Otherwise the line is a message
      // that happens to start with the label.
      continue;
    }
    DumpLine parsed;
    parsed.label = l;
    // The label fits but the rest is no hex. Other labels are still tried, and after them the
    // caller can match the line as a message.
    if (!ParseHexRun(rest, &parsed.bytes, &parsed.cut)) continue;
    parsed.full = !parsed.cut && parsed.bytes.size() == BytesPerLine(width);
    *line = std::move(parsed);
    return true;
  }
  // Without a known label only ten leading blanks make a dump line. A line of exactly ten blanks
  // gets through with no bytes.
  if (text.size() < kLabelField || text.substr(0, kLabelField).find_first_not_of(' ') != std::string_view::npos) {
    return false;
  }
  DumpLine parsed;
  if (!ParseHexRun(text.substr(kLabelField), &parsed.bytes, &parsed.cut)) return false;
  parsed.full = !parsed.cut && parsed.bytes.size() == BytesPerLine(kLabelField);
  *line = std::move(parsed);
  return true;
}

// Bounds the samples kept for the report; unknown lines beyond it are still counted.
constexpr size_t kUnknownSamples = 5;

// The file's own prefix "HH:MM:SS: ".
bool FilePrefix(std::string_view line, LogTime* time) {
  int32_t seconds = 0;
  // The prefix takes ten characters: eight for the time, a colon and a blank. The size test comes
  // first because it makes line[8] and line[9] valid.
  if (line.size() < 10 || !TimeOfDayAt(line, 0, &seconds) || line[8] != ':' || line[9] != ' ') {
    return false;
  }
  time->millis = seconds * 1000;
  return true;
}

}  // namespace

// Gives 3723005 as "01:02:03.005" and an unknown time as "?", which also avoids dividing the -1
// that stands for it.
std::string TimeText(LogTime t) {
  if (!t.Known()) return "?";
  char text[16];
  const int32_t s = t.millis / 1000;
  // The remainder by 100 holds the hours to two digits, so the result is twelve characters and
  // fits the buffer with its closing zero.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", (s / 3600) % 100, (s / 60) % 60, s % 60,
                t.millis % 1000);
  return text;
}

// Sorts each physical line into one class, in a fixed order: dump line, blank, unread last line,
// unknown or event. The line count therefore equals the events, dump lines, blank and unknown
// lines together, plus one if lastLineUnread is set. A new way out of the loop should keep that
// sum.
ParsedLog ParseLog(std::istream& in) {
  ParsedLog log;
  std::vector<size_t> openDumps;  // dumps whose last line was full, newest last
  LogTime fileTime;
  std::string raw;
  while (std::getline(in, raw)) {
    ++log.lines;
    const bool lastCut = in.eof();  // getline stopped at the end, not at a line feed
    if (lastCut) log.endsMidLine = true;
    // A view into raw, which the next getline overwrites; whatever outlives this pass has to be
    // copied into a string.
    std::string_view line(raw);
    // getline removes the line feed only. A carriage return left by a CRLF ending would otherwise
    // spoil the hex run at the end of a dump line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // A line without the file's prefix continues a message that carried its
    // own line feeds; it keeps the time of the line before.
    LogTime prefixTime;
    if (FilePrefix(line, &prefixTime)) {
      fileTime = prefixTime;
      line.remove_prefix(10);
    }
    // Both ends come from the file's prefix in log order. They are times of day and are not
    // compared, so they are the first and last seen, not the least and greatest.
    if (fileTime.Known()) {
      if (!log.first.Known()) log.first = fileTime;
      log.last = fileTime;
    }

    DumpLine dump;
    // Dumps are tried before Trim runs, since trimming would remove the ten blanks that mark a
    // continuation line.
    if (ParseDumpLine(line, &dump)) {
      if (dump.label != nullptr) {
        ++log.dumpLines;
        DumpRecord record;
        record.label = dump.label;
        record.time = fileTime;
        record.line = log.lines;
        record.bytes = std::move(dump.bytes);
        // In a last line without its line feed bytes may be missing even if the ones present look
        // whole, so the dump counts as cut.
        record.cut = dump.cut || lastCut;
        record.open = dump.full && !lastCut;
        log.dumps.push_back(std::move(record));
        // Remembers the index and not a pointer, because log.dumps moves its elements when it
        // grows.
        if (log.dumps.back().open) openDumps.push_back(log.dumps.size() - 1);
        continue;
      }
      // Continuation lines carry no label, so they go to the newest dump still open. When that one
      // closes, an older open dump becomes the receiver again, which copes with dumps that start
      // inside one another.
      if (!openDumps.empty()) {
        ++log.dumpLines;
        DumpRecord& record = log.dumps[openDumps.back()];
        record.bytes.insert(record.bytes.end(), dump.bytes.begin(), dump.bytes.end());
        record.cut = dump.cut || lastCut;
        record.open = dump.full && !lastCut;
        // A line that is not full ends the dump. Fifty bytes after "Wrote:" arrive as 22, 22 and
        // 6, and the third line closes it. A dump of exactly 22 stays open until a shorter
        // continuation line comes.
        if (!record.open) openDumps.pop_back();
        continue;
      }
      // Ten blanks with no dump open are just an empty line.
      if (dump.bytes.empty() && !dump.cut) {
        ++log.blank;
        continue;
      }
      // bytes of a dump whose first line is missing: fall through, unknown
    }

    const std::string_view text = Trim(line);
    if (text.empty()) {
      ++log.blank;
      continue;
    }
    // The module ends every line with a line feed: a last line without one
    // was cut, and its fields cannot be trusted even where it still matches.
    if (lastCut) {
      log.lastLineUnread = true;
      continue;
    }

    MatchState m;
    // The whole text goes first, because many formats contain the stamp themselves and would no
    // longer match once it was removed.
    const CompiledPattern* hit = MatchLine(text, m);
    LogTime stamp = m.stamp;
    if (hit == nullptr) {
      // Lines of the single-line routine carry the stamp before their text.
      LogTime lead;
      const size_t n = StampAt(text, 0, &lead);
      // Only a stamp followed by a blank and more text is split off; a line that consists of
      // nothing but a stamp stays unknown.
      if (n > 0 && n < text.size() && text[n] == ' ') {
        // MatchLine resets m, so the fields come from this second attempt. The format it finds has
        // no record of the leading stamp, which is why lead is carried over by hand.
        hit = MatchLine(Trim(text.substr(n + 1)), m);
        stamp = lead;
      }
    }
    if (hit == nullptr) {
      ++log.unknown;
      if (log.unknownSamples.size() < kUnknownSamples) {
        log.unknownSamples.push_back("line " + std::to_string(log.lines) + ": " + std::string(text));
      }
      continue;
    }
    LogEvent event;
    event.kind = hit->row->kind;
    // The caller's own stamp is preferred, as it has milliseconds; the file's prefix is exact only
    // to the second.
    event.time = stamp.Known() ? stamp : fileTime;
    event.line = log.lines;
    event.args = std::move(m.args);
    // The text comes from the constant table, so keeping the bare pointer is sound for as long as
    // the event exists.
    event.what = hit->row->what;
    log.events.push_back(std::move(event));
  }
  return log;
}

// Expects its calls in log order and does not compare times. After one call, first and last are
// the same.
void Occurrence::Add(LogTime t) {
  ++count;
  if (count == 1) first = t;
  last = t;
}

namespace {

// ---------------------------------------------------------------------------
// From events to tallies. One NetWrite call of a printer runs at a time (the
// module holds the printer's write mutex for the whole call), so the lines of
// a call are gathered per handle even when other printers' lines interleave.

struct WriteCall {
  // The flags gather what the lines of one call say. A single line seldom decides the outcome, so
  // EndQuery, EndPrint and EndFailed read them together once the closing line arrives.
  bool noReply = false;
  bool recovered = false;
  bool recoveryFailed = false;
  bool timedOut = false;
  bool writeFailed = false;
  bool noReplyWanted = false;
  bool badRequest = false;
  // Counts the resends of this call, where the printer's BusyResends tally runs over all its
  // calls.
  size_t busy = 0;
};

// A missing field gives 0, and so does text that does not start with a number. The log prints
// handles with %d, so one above 2147483647 appears negative; strtoul and the cast bring it back,
// "-1" becoming 4294967295.
uint32_t HandleArg(const LogEvent& e, size_t index) {
  if (index >= e.args.size()) return 0;
  return static_cast<uint32_t>(std::strtoul(e.args[index].c_str(), nullptr, 10));
}

// Goes through the events once and keeps one open WriteCall per handle. WriteCalled opens it, the
// lines between set its flags, and a closing line turns the flags into tallies and removes it.
// Good for a single Run, since that moves the summary out.
class Summariser {
 public:
  LogSummary Run(const ParsedLog& log) {
    for (const LogEvent& e : log.events) Take(e);
    // Calls still open when the events run out have no closing line. They are counted at the log's
    // last time, as they have no end of their own.
    for (auto& entry : calls_) Printer(entry.first).tallies[Tally::Unfinished].Add(log.last);
    return std::move(summary_);
  }

 private:
  // Makes the entry at the first mention of a handle. A printer can thus have tallies without
  // having been reported to the host, for instance when the log starts later than the discovery.
  PrinterSummary& Printer(uint32_t handle) {
    PrinterSummary& p = summary_.printers[handle];
    p.handle = handle;
    return p;
  }
  void Count(uint32_t handle, Tally tally, LogTime t) { Printer(handle).tallies[tally].Add(t); }

  // Creates a call with all flags clear if none is open, so the later lines of a call whose start
  // is not in the log are still taken in.
  WriteCall& Call(uint32_t handle) { return calls_[handle]; }

  // Decides what a finished query was. With a QueryNoReply and an NpaModeWritten line but no
  // time-out, it counts once as answered and once as answered after recovery; the second tally is
  // a part of the first.
  void EndQuery(uint32_t h, LogTime t) {
    // A copy, not a reference: the erase below destroys the entry, and the flags are read after
    // it.
    const WriteCall c = Call(h);
    calls_.erase(h);
    // Comes first because such a query has no answer to judge, and the missing no-reply line would
    // make it look answered.
    if (c.noReplyWanted) {
      Count(h, Tally::QueriesNoReplyWanted, t);
    } else if (!c.noReply) {
      Count(h, Tally::QueriesAnswered, t);
    } else if (c.recovered && !c.recoveryFailed && !c.timedOut) {
      Count(h, Tally::QueriesAnswered, t);
      Count(h, Tally::AnsweredAfterRecovery, t);
    } else {
      // No answer came at first, and either no recovery was written, part of it failed or the
      // second wait ran out as well.
      Count(h, Tally::QueryTimeouts, t);
    }
  }

  void EndPrint(uint32_t h, LogTime t) {
    const WriteCall c = Call(h);
    calls_.erase(h);
    // The time-out line sets its flag before the closing line arrives; without it the packet
    // counts as acknowledged.
    Count(h, c.timedOut ? Tally::PrintTimeouts : Tally::PrintAcknowledged, t);
  }

  void EndFailed(uint32_t h, LogTime t) {
    const WriteCall c = Call(h);
    calls_.erase(h);
    // A failed exit after busy resends means the packet was given up, unless a write failed during
    // the call: that has its own tally and must not be counted twice.
    if (c.busy > 0 && !c.writeFailed) Count(h, Tally::PrintGivenUp, t);
    // write failures and refused request kinds were counted at their own line
  }

  void Take(const LogEvent& e) {
    const LogTime t = e.time;
    // Right for the kinds whose first field is the handle. For others h may be 0 or some other
    // number, so their branches leave it alone and read their fields by index.
    const uint32_t h = HandleArg(e, 0);
    // Names every LineKind and has no default, so a compiler that checks switches over enums can
    // point out a kind added later.
    switch (e.kind) {
      case LineKind::Other:
        break;
      case LineKind::DevicePortName:
        // Discovery can run repeatedly and report the same port again; each name is kept once, in
        // the order first seen.
        if (std::find(summary_.discoveredPorts.begin(), summary_.discoveredPorts.end(), e.args[0]) ==
            summary_.discoveredPorts.end()) {
          summary_.discoveredPorts.push_back(e.args[0]);
        }
        break;
      case LineKind::DeviceRead:
        summary_.discovery["printer device ID read"].Add(t);
        break;
      case LineKind::DeviceNotPrinter:
      case LineKind::DeviceOpenRefused:
        summary_.discovery[e.kind == LineKind::DeviceNotPrinter ? "device that is no printer skipped"
                                                                  : "device open refused (not a printer)"]
            .Add(t);
        break;
      case LineKind::DiscoveryFailed:
        summary_.discovery[e.what].Add(t);
        break;
      case LineKind::PortMapped:
        // Remembers the name until a PrinterReported line uses the same system port. A later
        // mapping replaces an earlier one.
        portNames_[e.args[0]] = e.args[1];
        break;
      case LineKind::PrinterReported: {
        // Here the handle is the second field, after the port name.
        PrinterSummary& p = Printer(HandleArg(e, 1));
        p.systemPort = e.args[0];
        auto name = portNames_.find(e.args[0]);
        // Without a mapping seen so far the name stays as it was, empty at first, which PortText
        // prints as "?".
        if (name != portNames_.end()) p.portName = name->second;
        p.tallies[Tally::Reported].Add(t);
        break;
      }
      case LineKind::WriteCalled:
        // A new call for a handle with one still open means the earlier call's closing line never
        // came. It is counted as unfinished at the time of the new call.
        if (calls_.count(h) != 0) {
          calls_.erase(h);
          Count(h, Tally::Unfinished, t);
        }
        Call(h) = WriteCall{};
        break;
      case LineKind::WriteHandleRejected:
        // Kept for the whole log and not per printer, since the line does not name a handle.
        summary_.writeHandleRejected.Add(t);
        break;
      case LineKind::BadRequestKind:
        Call(h).badRequest = true;
        Count(h, Tally::BadRequests, t);
        break;
      case LineKind::WriteFailed:
        // The flag is for EndFailed, which must not count the same call as given up; the failure
        // itself is counted at this line.
        Call(h).writeFailed = true;
        Count(h, Tally::WriteFailures, t);
        break;
      case LineKind::FailureExit:
        EndFailed(h, t);
        break;
      case LineKind::QueryNoReplyWanted:
        Call(h).noReplyWanted = true;
        break;
      case LineKind::QueryErrorBit:
        // Only a tally and no flag: the query still ends at its QueryEnd line, where it is counted
        // by its outcome.
        Count(h, Tally::AnsweredWithErrorBit, t);
        break;
      case LineKind::QueryNoReply:
        Call(h).noReply = true;
        break;
      case LineKind::NpaModeWritten:
        // Tells EndQuery that a second attempt was made. Whether it brought an answer shows only
        // from the lines after it.
        Call(h).recovered = true;
        Count(h, Tally::NpaModeRecoveries, t);
        break;
      case LineKind::NpaModeWriteFailed:
      case LineKind::QueryRewriteFailed:
        Call(h).recoveryFailed = true;
        Count(h, Tally::NpaModeRecoveryFailed, t);
        break;
      case LineKind::QueryTimeout:
      case LineKind::PrintTimeout:
        // Queries and print packets share the flag. The tally is added at the closing line, so one
        // call gives one time-out.
        Call(h).timedOut = true;
        break;
      case LineKind::QueryEnd:
        EndQuery(h, t);
        break;
      case LineKind::BusyResend:
        ++Call(h).busy;
        Count(h, Tally::BusyResends, t);
        break;
      case LineKind::PrintEnd:
        EndPrint(h, t);
        break;
      case LineKind::RawWriteDone:
      case LineKind::RawWriteFailed:
        // For raw data a single line carries both the outcome and the end, so the call is closed
        // with no flags to read.
        calls_.erase(h);
        Count(h, e.kind == LineKind::RawWriteDone ? Tally::RawWrites : Tally::RawWriteFailures, t);
        break;
      case LineKind::NpaModeAtDocStart:
        Count(h, Tally::NpaModeAtDocStart, t);
        break;
      case LineKind::ReadThreadStarted:
        Count(h, Tally::ReadThreadStarts, t);
        break;
      case LineKind::ReadPipeRefresh:
        Count(h, Tally::ReadPipeRefreshes, t);
        break;
      case LineKind::ReadThreadGaveUp:
        Count(h, Tally::ReadThreadGaveUp, t);
        break;
      case LineKind::ReadPipeOpenFailed: {
        const std::string& path = e.args[0];
        // The last six characters of the path name the pipe. The size is tested first because
        // size() - 6 is unsigned and would wrap for a shorter path.
        const bool readPipe = path.size() >= 6 && path.compare(path.size() - 6, 6, "PIPE01") == 0;
        summary_.unnamed[readPipe ? "read pipe open failed" : "pipe open failed (write)"].Add(t);
        break;
      }
      case LineKind::ReadPipeError:
      case LineKind::ResponseWaitTimeout:
      case LineKind::PipeWriteError:
        // These lines name no printer that the summary could charge, so they are counted by
        // description.
        summary_.unnamed[e.what].Add(t);
        break;
      case LineKind::ExportException:
        // The caught export's name becomes part of the key, which gives each export a row of its
        // own.
        summary_.unnamed["exception caught in " + e.args[0]].Add(t);
        break;
    }
  }

  LogSummary summary_;
  std::map<uint32_t, WriteCall> calls_;        // open NetWrite calls by handle
  std::map<std::string, std::string> portNames_;  // system port -> the module's port name
};

struct TallyName {
  Tally tally;
  const char* name;
};

// Sets the order and wording of the rows under each printer. A tally without a row here is counted
// but not printed. Names that begin with two blanks are parts of the answered queries above them
// and are not to be added to those.
constexpr TallyName kTallyNames[] = {
    {Tally::Reported, "reported to the host"},
    {Tally::QueriesAnswered, "queries answered"},
    {Tally::AnsweredAfterRecovery, "  of them after NPA-mode recovery"},
    {Tally::AnsweredWithErrorBit, "  of them with the error bit"},
    {Tally::QueryTimeouts, "queries unanswered (time-out)"},
    {Tally::QueriesNoReplyWanted, "queries sent, no reply wanted"},
    {Tally::NpaModeRecoveries, "NPA-mode recoveries"},
    {Tally::NpaModeRecoveryFailed, "NPA-mode recoveries not written"},
    {Tally::PrintAcknowledged, "print packets acknowledged"},
    {Tally::BusyResends, "busy resends"},
    {Tally::PrintGivenUp, "print packets given up (busy)"},
    {Tally::PrintTimeouts, "print packets unanswered (time-out)"},
    {Tally::RawWrites, "raw data writes"},
    {Tally::RawWriteFailures, "raw data writes failed"},
    {Tally::WriteFailures, "NPA writes failed"},
    {Tally::BadRequests, "calls with an unknown request kind"},
    {Tally::NpaModeAtDocStart, "NPA mode set at document start"},
    {Tally::ReadThreadStarts, "read threads started"},
    {Tally::ReadPipeRefreshes, "read pipe not opened, discovery rerun"},
    {Tally::ReadThreadGaveUp, "read threads ended, pipe never opened"},
    {Tally::Unfinished, "calls unfinished in the log"},
};

// Beside the name a row takes 48 characters, with known times and a count of up to five digits, so
// the 160 bytes hold names of up to 111 characters whole. snprintf cuts anything longer instead of
// writing past the buffer.
void WriteOccurrence(std::ostream& out, const std::string& name, const Occurrence& o) {
  char text[160];
  std::snprintf(text, sizeof text, "  %-40s %5zu  first %s  last %s\n", name.c_str(), o.count,
                TimeText(o.first).c_str(), TimeText(o.last).c_str());
  out << text;
}

std::string PortText(const std::string& s) { return s.empty() ? "?" : s; }

}  // namespace

// Takes a fresh Summariser for each log, so nothing carries over from one to the next.
LogSummary Summarise(const ParsedLog& log) { return Summariser().Run(log); }

void WriteSummary(const ParsedLog& log, const LogSummary& summary, std::ostream& out) {
  out << "Log: " << log.lines << " lines, " << log.events.size() << " messages, " << log.dumpLines
      << " dump lines, " << log.blank << " empty, " << log.unknown << " unknown; from "
      << TimeText(log.first) << " to " << TimeText(log.last) << "\n";
  if (log.endsMidLine) {
    out << "The log ends in the middle of a line"
        << (log.lastLineUnread ? " (that line is not counted)" : "") << ".\n";
  }
  if (!log.unknownSamples.empty()) {
    // The hint appears only when more unknown lines were counted than kept: with three unknown
    // lines all three are shown and it is left out.
    out << "Unknown lines" << (log.unknown > log.unknownSamples.size() ? " (the first few)" : "")
        << ":\n";
    for (const std::string& s : log.unknownSamples) out << "  " << s << "\n";
  }

  // summary.printers also holds handles known only from write or read lines. Counting those with a
  // Reported tally keeps the number to printers the log shows being reported to the host.
  size_t reported = 0;
  for (const auto& entry : summary.printers) {
    if (entry.second.tallies.count(Tally::Reported) != 0) ++reported;
  }
  out << "\nPrinters found: " << reported << "\n";
  for (const auto& entry : summary.printers) {
    const PrinterSummary& p = entry.second;
    auto r = p.tallies.find(Tally::Reported);
    if (r == p.tallies.end()) continue;
    out << "  " << p.handle << "  " << PortText(p.portName) << "  on " << PortText(p.systemPort)
        << "  first " << TimeText(r->second.first) << "  last " << TimeText(r->second.last) << "\n";
  }
  if (!summary.discoveredPorts.empty()) {
    out << "Port names built by discovery:";
    for (const std::string& name : summary.discoveredPorts) out << " " << name;
    out << "\n";
  }
  // The map is sorted by key, so these rows come in alphabetical order and not in order of time.
  for (const auto& entry : summary.discovery) WriteOccurrence(out, entry.first, entry.second);

  for (const auto& entry : summary.printers) {
    const PrinterSummary& p = entry.second;
    // A printer that was merely reported already has its line in the list above; a block of its
    // own would have a heading and no rows.
    bool any = false;
    for (const auto& t : p.tallies) any = any || t.first != Tally::Reported;
    if (!any) continue;
    out << "\nPrinter " << p.handle << " (" << PortText(p.portName) << "):\n";
    // Walks the name table and not the tallies, so each printer's rows follow the same order, and
    // tallies that never occurred are left out.
    for (const TallyName& n : kTallyNames) {
      if (n.tally == Tally::Reported) continue;
      auto t = p.tallies.find(n.tally);
      if (t != p.tallies.end()) WriteOccurrence(out, n.name, t->second);
    }
  }

  // The rejected handles are kept outside the unnamed map, so both have to be looked at before the
  // section can be dropped.
  if (!summary.unnamed.empty() || summary.writeHandleRejected.count != 0) {
    out << "\nPipes, waits and exceptions (these lines name no printer):\n";
    for (const auto& entry : summary.unnamed) WriteOccurrence(out, entry.first, entry.second);
    if (summary.writeHandleRejected.count != 0) {
      WriteOccurrence(out, "NetWrite with an unknown handle", summary.writeHandleRejected);
    }
  }
}

// ---------------------------------------------------------------------------
// Packets.

namespace {

// While no packet is pending, PacketFramer skips bytes until it meets this value. Inside a packet
// the same value is ordinary data.
constexpr uint8_t kStartByte = 0xA5;

enum class DumpRole { Write, Read, Other };

// Compares whole labels, including the blank at the end of "ReadPkt(): resBuf: ". The spelling
// must equal the entry in kDumpLabels, or the dump falls under Other and its bytes are left out.
DumpRole RoleOf(const std::string& label) {
  if (label == "Wrote:" || label == "Wrote after setting NPA mode:") return DumpRole::Write;
  // The packet reader dumps every read; the reassembly dumps the same bytes
  // again as "READ_FROM_DEVICE : " and is left out so no read counts twice.
  if (label == "ReadPkt(): resBuf: ") return DumpRole::Read;
  return DumpRole::Other;
}

// Cuts a byte stream into packets by their length field.
class PacketFramer {
 public:
  explicit PacketFramer(bool written) : written_(written) {}

  void Feed(const DumpRecord& dump, std::vector<PacketRecord>* out) {
    // A packet is pending from an earlier dump, so this one is a further read that contributes to
    // it.
    if (!pending_.bytes.empty()) ++pending_.reads;
    for (uint8_t b : dump.bytes) {
      if (pending_.bytes.empty()) {
        if (b != kStartByte) {
          ++skipped_;
          continue;
        }
        // The first byte fixes the packet's time and line, so a packet joined from several reads
        // is listed under the read that began it.
        pending_.time = dump.time;
        pending_.line = dump.line;
        pending_.reads = 1;
        // Hands the skipped bytes to the packet that follows them and starts a new count, so each
        // skipped byte is reported once.
        pending_.skipped = skipped_;
        skipped_ = 0;
      }
      pending_.bytes.push_back(b);
      // Checked after every byte, so one dump can yield several packets. The length needs the
      // second and third byte, hence the test for three; a length of 0 completes the packet right
      // there.
      if (pending_.bytes.size() >= 3 && pending_.bytes.size() == Needed()) Emit(true, out);
    }
    // What the dump left out can no longer be counted, so the pending packet is closed as
    // incomplete and the next dump starts with a new search.
    if (dump.cut) Flush(out);
  }

  void Flush(std::vector<PacketRecord>* out) {
    if (!pending_.bytes.empty()) Emit(false, out);
    // Skipped bytes that no packet followed get a record without bytes, which WritePackets prints
    // as a note. Pending bytes and a skipped count do not occur together, since the count is
    // zeroed when a packet begins.
    if (skipped_ > 0) {
      PacketRecord rest;
      rest.written = written_;
      rest.complete = false;
      rest.skipped = skipped_;
      out->push_back(rest);
      skipped_ = 0;
    }
  }

 private:
  // The two length bytes, high one first, do not include the start byte or themselves. A5 00 03 00
  // E0 12 gives 3 + 3 = 6, and the largest packet has 65535 + 3 bytes.
  size_t Needed() const { return (size_t{pending_.bytes[1]} << 8 | pending_.bytes[2]) + 3; }

  void Emit(bool complete, std::vector<PacketRecord>* out) {
    pending_.written = written_;
    pending_.complete = complete;
    out->push_back(std::move(pending_));
    // Moving leaves the record in an unspecified state. Feed takes empty bytes as the sign that no
    // packet is pending, so it has to be made new.
    pending_ = PacketRecord{};
  }

  bool written_;
  PacketRecord pending_;
  size_t skipped_ = 0;
};

// Formats by snprintf because a stream would print a uint8_t as a character.
std::string Hex(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

constexpr size_t kBytesShown = 16;

}  // namespace

std::vector<PacketRecord> JoinPackets(const ParsedLog& log) {
  std::vector<PacketRecord> packets;
  // One framer for all read dumps, as a packet can begin in one read and end in a later one. A
  // packet is added when it is complete, so writes dumped in between come before it in the list.
  PacketFramer reads(false);
  for (const DumpRecord& dump : log.dumps) {
    switch (RoleOf(dump.label)) {
      case DumpRole::Write: {
        // A new framer for each write dump: a write is taken as a unit, and leftovers of one must
        // not run into the next. The Flush below ends it at once.
        PacketFramer write(true);
        write.Feed(dump, &packets);
        write.Flush(&packets);
        break;
      }
      case DumpRole::Read:
        reads.Feed(dump, &packets);
        break;
      case DumpRole::Other:
        break;
    }
  }
  // Adds a packet that the log's end interrupted, marked as incomplete.
  reads.Flush(&packets);
  return packets;
}

// Names the bits the decoder knows: 0x92 gives "error busy" and 0x20 gives "continue". With none
// of them set the result is "-", even if other bits are.
std::string FlagNames(uint8_t flags) {
  std::string names;
  auto add = [&names](const char* name) {
    if (!names.empty()) names += ' ';
    names += name;
  };
  if (flags & 0x80) add("error");
  // The module's busy test is flags & 0x92; beside the error bit that leaves
  // 0x10 and 0x02 as the busy bits.
  if (flags & 0x12) add("busy");
  if (flags & 0x20) add("continue");
  return names.empty() ? "-" : names;
}

// Prints only the fields whose bytes are there, so it can be given an incomplete packet and reads
// nothing at size 0. A5 00 03 00 E0 12 gives length 3, flags 0x00 (-), command 0xE0 and
// sub-command 0x12.
std::string NpaHeaderText(const uint8_t* packet, size_t size) {
  std::ostringstream text;
  if (size >= 3) text << "  length " << ((size_t{packet[1]} << 8) | packet[2]);
  if (size >= 4) text << "  flags " << Hex(packet[3]) << " (" << FlagNames(packet[3]) << ")";
  if (size >= 5) text << "  command " << Hex(packet[4]);
  if (size >= 6) text << "  sub-command " << Hex(packet[5]);
  return text.str();
}

void WritePackets(const std::vector<PacketRecord>& packets, std::ostream& out) {
  // The number includes records that stand for skipped bytes alone, so it can be higher than the
  // number of packets listed.
  out << "Packets: " << packets.size() << "\n";
  for (const PacketRecord& p : packets) {
    const char* direction = p.written ? "write" : "read ";
    if (p.skipped > 0) {
      out << TimeText(p.time) << "  " << direction << "  " << p.skipped
          << " bytes before it began no packet (skipped)\n";
      // Such a record has neither a header nor data to show, and its time prints as "?".
      if (p.bytes.empty()) continue;
    }
    out << TimeText(p.time) << "  " << direction << "  line " << p.line;
    out << NpaHeaderText(p.bytes.data(), p.bytes.size());
    if (p.reads > 1) out << "  joined from " << p.reads << " reads";
    if (!p.complete) out << "  INCOMPLETE (" << p.bytes.size() << " bytes)";
    out << "\n   ";
    for (size_t i = 0; i < p.bytes.size() && i < kBytesShown; ++i) {
      // Holds a blank, two digits and the closing zero exactly.
      char text[4];
      std::snprintf(text, sizeof text, " %02X", p.bytes[i]);
      out << text;
    }
    // Gives the full size only when the list was shortened: of 20 bytes, 16 are shown and then
    // "... (20 bytes)".
    if (p.bytes.size() > kBytesShown) out << " ... (" << p.bytes.size() << " bytes)";
    out << "\n";
  }
}

// Reads the stream to its end before printing anything. The summary and the packet list both draw
// on the one ParsedLog, since the stream itself is used up by then.
void ExplainLog(std::istream& in, std::ostream& out, bool packets) {
  const ParsedLog log = ParseLog(in);
  WriteSummary(log, Summarise(log), out);
  if (packets) {
    out << "\n";
    WritePackets(JoinPackets(log), out);
  }
}

}  // namespace qenusb
