/*
 * QEN2KUSB: USB printer transport module, the interface for hosts.
 *
 * Twenty exports, stdcall, C linkage, exported by name and ordinal from
 * QEN2KUSB.dll. Every argument takes one 32-bit stack slot; a printer handle
 * (HBIDI) travels in the low 16 bits of its slot. Results marked 16-bit are
 * returned in the low half of the result register only.
 */
#ifndef QEN2KUSB_H
#define QEN2KUSB_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QEN_CALL __stdcall
#else
#define QEN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t HBIDI;

/* Results of the exports. */
#define NET_OKAY 0
#define NET_FAIL 1

/* NetWrite: request kinds, put into the status word before the call. */
#define NON_NPA_PRINT 0x01
#define NPA_QUERY 0x80
#define NPA_PRINT 0x81

/* NetWrite: status codes written to the status word. */
#define NETWRITE_TIMEOUT 1
#define NETWRITE_OKAY 2
#define NETWRITE_NPAFAIL 3

/* Class flags of the enumeration record. */
#define QEN_CLASS_FORMS 0x0000
#define QEN_CLASS_GENERIC 0x0003
#define QEN_CLASS_QNPAP 0x000B
#define CPD_INKJET_001 0x0020
#define QEN_CLASS_CPD 0x002B

/* The record handed to the enumeration callback: 180 bytes, little-endian. */
typedef struct QEN_PRINTER {
  char printerName[80];  /* the module's port name of the printer, zero-terminated */
  char portName[80];     /* the host's port name (pPortName), zero-terminated */
  uint16_t classFlags;   /* QEN_CLASS_... */
  uint16_t bibiHandle;   /* the printer's HBIDI */
  uint32_t maxPacket;    /* always 1024 */
  uint32_t reserved0;    /* always 0 */
  uint16_t reserved1;    /* always 0 */
  uint16_t reserved2;    /* always 0 */
  uint16_t reserved3;    /* always 0 */
  uint16_t unused;       /* not written */
} QEN_PRINTER;

/* The host's address record: the module writes only USB_struct.szPortName. */
#define QEN_ADDR_USB_PORTNAME_OFFSET 861
#define QEN_ADDR_USB_PORTNAME_SIZE 80
#define QEN_ADDR_MIN_SIZE (QEN_ADDR_USB_PORTNAME_OFFSET + QEN_ADDR_USB_PORTNAME_SIZE)

/* Host callbacks, called with the exports' convention; results are ignored. */
typedef int32_t(QEN_CALL* QEN_ENUM_CALLBACK)(QEN_PRINTER* printer);
typedef int32_t(QEN_CALL* QEN_PACKET_CALLBACK)(uint32_t hBidi, uint8_t* packet, uint32_t length);

/* Ordinal 1 to 20, in this order. */
void QEN_CALL NetClose(uint32_t hBidi);
void QEN_CALL NetEndDoc(uint32_t hBidi);
uint32_t QEN_CALL NetEnumByUNC(uint32_t a, uint32_t b);
uint32_t QEN_CALL NetEnumSpecific(const char* pPortName, QEN_ENUM_CALLBACK callBack);
uint32_t QEN_CALL NetEnumSpecificPort(const char* pPortName, QEN_ENUM_CALLBACK callBack);
uint32_t QEN_CALL NetEnumerate(QEN_ENUM_CALLBACK callBack);
uint16_t QEN_CALL NetExchangeInfo(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                  uint32_t f, uint32_t g);
uint32_t QEN_CALL NetGetDeviceIDString(uint32_t hBidi, char* buffer, uint32_t* pSize);
uint16_t QEN_CALL NetGetInfo(uint32_t hBidi, uint32_t type, uint32_t a, uint32_t b, uint32_t c);
uint32_t QEN_CALL NetGetSpecificAddr(uint32_t hBidi, uint8_t* pAddr);
uint16_t QEN_CALL NetGetVersion(void);
uint32_t QEN_CALL NetIsAdmin(void);
uint32_t QEN_CALL NetIsQueueAdmin(uint32_t a);
uint32_t QEN_CALL NetOpen(uint32_t hBidi, QEN_PACKET_CALLBACK callBack);
uint16_t QEN_CALL NetRegisterCallback(void* callBack);
uint16_t QEN_CALL NetSetInfo(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void QEN_CALL NetShutdown(void);
void QEN_CALL NetStartDoc(uint32_t hBidi, uint32_t x);
void QEN_CALL NetUnregisterCallback(void);
uint32_t QEN_CALL NetWrite(uint32_t hBidi, uint8_t* data, uint32_t lenData, uint8_t* resBuf,
                           uint16_t* resBufLen, uint32_t Function, uint16_t* Status);

#ifdef __cplusplus
}  /* extern "C" */
#endif

/*
 * Layout checks of the enumeration record and the address record, at compile
 * time. C11 and C++11 have a static assertion; older dialects (C89/C99,
 * C++98) get the same checks as array types whose size is negative when a
 * check fails.
 */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define QEN_LAYOUT_CHECK(cond, name) static_assert(cond, #name)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QEN_LAYOUT_CHECK(cond, name) _Static_assert(cond, #name)
#else
#define QEN_LAYOUT_CHECK(cond, name) typedef char qen_layout_check_##name[(cond) ? 1 : -1]
#endif

QEN_LAYOUT_CHECK(sizeof(QEN_PRINTER) == 180, record_is_180_bytes);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, portName) == 80, portName_at_80);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, classFlags) == 160, classFlags_at_160);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, bibiHandle) == 162, bibiHandle_at_162);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, maxPacket) == 164, maxPacket_at_164);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, reserved0) == 168, reserved0_at_168);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, reserved1) == 172, reserved1_at_172);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, reserved2) == 174, reserved2_at_174);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, reserved3) == 176, reserved3_at_176);
QEN_LAYOUT_CHECK(offsetof(QEN_PRINTER, unused) == 178, unused_at_178);
QEN_LAYOUT_CHECK(QEN_ADDR_MIN_SIZE == 941, address_record_reaches_941);

#undef QEN_LAYOUT_CHECK

#endif /* QEN2KUSB_H */
