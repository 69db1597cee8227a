// The printer object: one per USB printer that discovery finds, created by
// discovery and kept until the module is unloaded. It carries the printer's
// identity, derives the port name under which the module knows it, owns the
// printer's channel, and reads the device ID and USB descriptors through the
// control pipe. The text caches fill lazily on first use.
#pragma once

#include <cstdint>
#include <string>

#include "channel/io_factory.h"
#include "frame/locks.h"
#include "frame/printer_registry.h"

namespace qen {

// A member object holding a text and a number; nothing in the module uses it.
class NameEntry {
 public:
  virtual ~NameEntry() = default;
  virtual std::string Name() const { return name_; }
  virtual uint32_t Value() const { return value_; }
  virtual void SetName(const std::string& name) { name_ = name; }

 private:
  std::string name_;
  uint32_t value_ = 0;
};

class UsbDevice {
 public:
  UsbDevice(std::string deviceId, std::string model, std::string serialNumber,
            std::string symbName);
  virtual ~UsbDevice() = default;

  virtual std::string DeviceIdString() = 0;
  virtual uint32_t readPktSize() = 0;
  virtual std::string ModelName() = 0;
  virtual std::string SerialNumber() = 0;
  virtual std::string PortName() = 0;
  virtual uint32_t FirstValue() { return value1; }
  virtual uint32_t SecondValue() { return value2; }
  virtual uint32_t NumberedRequestA(uint32_t) { return 0; }
  virtual uint32_t NumberedRequestB(uint32_t) { return 0; }
  virtual void TwoArgumentHook(uint32_t, uint32_t) {}
  virtual uint32_t SetFirstValue(uint32_t value) {
    value1 = value;
    return value1;
  }

  std::string GetSymbName() const;
  void SetSymbName(const std::string& name);

  HBIDI hBidi = 0;
  uint16_t documentState = 0;  // 2 after NetStartDoc, 1 after NetEndDoc

 protected:
  // Guards the text members below; held only while one is read or written,
  // never across a device request. A kernel mutex, so that a thread ended by
  // force while it holds it leaves it abandoned, not held for ever.
  KernelMutex textLock_;
  std::string deviceId;
  std::string model;
  std::string serialNumber;
  std::string symbName;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::string portName;
  NameEntry nameEntry;
};

class UsbPrinter : public UsbDevice {
 public:
  // The four texts in this order: symbolic name, device ID, serial number,
  // model name. The channel takes its own copy of the symbolic name.
  UsbPrinter(std::string symbName, std::string deviceId, std::string serialNumber,
             std::string model);
  ~UsbPrinter() override = default;

  std::string DeviceIdString() override;
  uint32_t readPktSize() override;
  std::string ModelName() override;
  std::string SerialNumber() override;
  std::string PortName() override;
  uint32_t NumberedRequestA(uint32_t value) override;
  uint32_t NumberedRequestB(uint32_t value) override;

  std::string GetHostPortName() const;
  void SetHostPortName(const std::string& name);

  // A printer found again under a new device interface path (unplugged and
  // plugged in elsewhere): the symbolic name and the channel both take it, so
  // that every later open, a read pass's included, goes to the new path.
  void MoveToPath(const std::string& path);

  // Whether the serial number is known: given at construction, or read from
  // the USB descriptors (a descriptor without a serial index counts). False
  // while a descriptor request has failed: the port name is not settled then.
  bool SerialNumberKnown() const;

  // The name under which the registry knows the printer: its port name, or,
  // for a further printer whose identity gives the same port name as one
  // registered already (identical printers without serial numbers), the name
  // that registration gave it. Set before the printer enters the registry.
  std::string RegisteredPortName();
  void SetRegisteredPortName(const std::string& name);

  IoFactory ioFactory;

 private:
  uint32_t NumberedRequest(uint32_t code, uint32_t value);

  uint8_t deviceDescriptor[18] = {};
  std::string hostPortName;
  bool serialKnown_ = false;  // guarded by textLock_
  std::string registeredName_;
};

// Control codes of the USB printing class's driver.
constexpr uint32_t IOCTL_GET_DEVICE_ID = 0x220034;
constexpr uint32_t IOCTL_GET_DEVICE_DESCRIPTOR = 0x220000;
constexpr uint32_t IOCTL_GET_STRING_DESCRIPTOR = 0x220020;
constexpr uint32_t IOCTL_NUMBERED_REQUEST_A = 0x22001C;
constexpr uint32_t IOCTL_NUMBERED_REQUEST_B = 0x220018;

}  // namespace qen
