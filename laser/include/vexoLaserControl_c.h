/**
 * @file vexoLaserControl_c.h
 * @brief C interface of the laser sensor library, for hosts in C and for
 *        languages that load C functions (Python ctypes, C#, LabVIEW, Delphi).
 *
 * The same operations as the C++ class TSerialComClass (vexoLaserControl.h),
 * exported from the same library (libvexoLaserControl.so.1,
 * vexoLaserControl.dll) under plain C names. Nothing of C++ or OpenCV
 * appears here; the header compiles as C99 and as C++.
 *
 * @par Handles
 * vexo_sensor_create() gives a handle with a sensor instance of its own; every
 * other function takes that handle first. A null handle is refused with
 * #VEXO_E_NULL_HANDLE; the message then goes to the calling thread (read it
 * with vexo_sensor_message() and a null handle).
 *
 * @par Results
 * Every operation returns an int: #VEXO_OK (0) on success, a negative
 * #vexo_result on failure. No C++ exception crosses this interface.
 *
 * @par Messages
 * Each failure leaves a message. The library's messages still reach the
 * host's support library (vexoFunctions) as GBK text, as for C++ hosts; in
 * addition the handle keeps the messages of its latest call as UTF-8 text
 * (vexo_sensor_message()) and passes each one, as it is reported, to the
 * handle's message callback (vexo_sensor_set_message_callback()).
 *
 * @par Threads
 * One handle may be used from several threads at once, as the C++ instance
 * may (see vexoLaserControl.h): frame exchanges on one port are served one at
 * a time, first come first served, and a call waits for the exchanges queued
 * before it (each up to about 3.1 s); handles on different ports never wait
 * for each other. Create, destroy, open and close a handle from one thread
 * at a time. The library starts no threads of its own for these calls, except
 * where vexoLaserControl.h says (a slow write finishes in the background).
 *
 * @par Text
 * Port names, device and program information pass through as bytes; the
 * sensor stores what it is given. Messages are UTF-8.
 */
#ifndef VEXO_LASER_CONTROL_C_H
#define VEXO_LASER_CONTROL_C_H

#include <stddef.h>
#include <stdint.h>

/** @cond INTERNAL */
#if defined(_WIN32)
#if defined(VEXO_LASER_BUILD)
#define VEXO_LASER_C_API __declspec(dllexport)
#elif defined(VEXO_LASER_STATIC)
#define VEXO_LASER_C_API
#else
#define VEXO_LASER_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VEXO_LASER_C_API __attribute__((visibility("default")))
#else
#define VEXO_LASER_C_API
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Results of the C interface: 0 for success, negative for failure.
 *
 * Every failure also leaves a message (vexo_sensor_message()).
 */
typedef enum vexo_result {
  /** The operation succeeded. */
  VEXO_OK = 0,
  /** The sensor operation failed: the port, the sensor or its reply; the
   *  message says which check failed. */
  VEXO_E_FAILED = -1,
  /** The handle is a null pointer. */
  VEXO_E_NULL_HANDLE = -2,
  /** An argument is invalid: a null pointer where data is needed, a wrong
   *  length or count, a value out of range. Nothing was sent. */
  VEXO_E_ARGUMENT = -3,
  /** The caller's buffer is too small for the result; the length needed is
   *  returned through the function's length argument. */
  VEXO_E_BUFFER_TOO_SMALL = -4,
  /** Memory ran out. */
  VEXO_E_NO_MEMORY = -5,
  /** An unexpected error inside the library. */
  VEXO_E_INTERNAL = -6,
  /** Closing: switching the laser off failed; the port was closed all the
   *  same. */
  VEXO_E_LASER_OFF = -7,
  /** Closing: the port could not be closed cleanly; the handle counts it as
   *  closed all the same. */
  VEXO_E_PORT_CLOSE = -8,
  /** Closing: both #VEXO_E_LASER_OFF and #VEXO_E_PORT_CLOSE. */
  VEXO_E_LASER_OFF_AND_PORT_CLOSE = -9
} vexo_result;

/** Number of elements of the calibration matrix: 4 rows of 3 doubles. */
#define VEXO_MATRIX_ELEMENTS 12

/** A buffer of this many bytes always holds device or program information
 *  with its terminating zero. */
#define VEXO_INFO_BUFFER_SIZE 512

/** @brief A sensor handle; opaque. Made by vexo_sensor_create(). */
typedef struct vexo_sensor vexo_sensor;

/** @brief The sensor's status, filled by vexo_sensor_status(). */
typedef struct vexo_status {
  /** Nonzero: the sensor reports itself ready. */
  int sensor_status;
  /** Raw temperature as the sensor reports it (no scaling, no unit). */
  int32_t temperature;
  /** Raw humidity as the sensor reports it, 0 to 255. */
  int32_t humidity;
  /** Nonzero: temperature and humidity are valid. */
  int data_valid;
} vexo_status;

/**
 * @brief Receives each message of a handle as it is reported.
 *
 * Called on the thread that made the call, before that call returns, once
 * the call has let the port go: it may wait for other threads that use this
 * library, but must not call a function of this library itself.
 *
 * @param user_data the pointer given to vexo_sensor_set_message_callback()
 * @param text the message, UTF-8, zero-terminated; valid during the call only
 * @param color 1 for a failure; otherwise the host's default colour
 *        (vexoFunctions), used for the message that a port was opened
 */
typedef void (*vexo_message_callback)(void* user_data, const char* text, int color);

/**
 * @brief A short English name of a result code, such as "VEXO_E_ARGUMENT".
 * @param result a value of #vexo_result
 * @return a static string; "unknown result" for other values. Never null.
 */
VEXO_LASER_C_API const char* vexo_result_name(int result);

/**
 * @brief Makes a handle with a sensor instance of its own, port closed.
 * @return the handle, or a null pointer when memory ran out
 */
VEXO_LASER_C_API vexo_sensor* vexo_sensor_create(void);

/**
 * @brief Releases a handle. Sends nothing: a laser switched on stays on, so
 *        call vexo_sensor_close() first. The port itself is closed.
 *
 * No call on the handle may be running or start later. A null pointer is
 * ignored.
 */
VEXO_LASER_C_API void vexo_sensor_destroy(vexo_sensor* sensor);

/**
 * @brief Copies the messages the handle's latest call left, UTF-8, one per
 *        line in the order they were reported, zero-terminated.
 *
 * Works like snprintf: copies at most @p size - 1 bytes and a terminating
 * zero, and returns the full length, so a caller can size its buffer.
 * A call that left no message leaves an empty text. Safe while other
 * threads call the handle: the text is that of a whole call.
 *
 * @param sensor the handle; null for the messages of the calling thread's
 *        latest call with a null handle
 * @param buffer where the text goes; may be null when @p size is 0
 * @param size size of @p buffer in bytes
 * @return the text's length in bytes, without the terminating zero
 */
VEXO_LASER_C_API size_t vexo_sensor_message(const vexo_sensor* sensor, char* buffer, size_t size);

/**
 * @brief Sets the handle's message callback; a null @p callback removes it.
 *
 * Set it before using the handle from other threads.
 * @return #VEXO_OK, or #VEXO_E_NULL_HANDLE
 */
VEXO_LASER_C_API int vexo_sensor_set_message_callback(vexo_sensor* sensor, vexo_message_callback callback,
                                                      void* user_data);

/**
 * @brief Lists the serial ports, as a series of zero-terminated names ended by
 *        one more zero byte ("a\0b\0\0"; no ports: "\0").
 *
 * Sends nothing; takes about 50 ms. On Linux the names are device paths (hardware ports, then
 * pseudo-terminals, then /dev/serial/by-id); on Windows the registered names
 * (COM7). The list is read afresh on each call.
 *
 * @param sensor the handle
 * @param buffer where the list goes
 * @param size size of @p buffer in bytes
 * @param length if not null, receives the list's length in bytes with all its
 *        zero bytes, also when the buffer is too small
 * @return #VEXO_OK; #VEXO_E_BUFFER_TOO_SMALL (nothing copied; a null
 *         @p buffer with @p size 0 asks for the length this way);
 *         #VEXO_E_ARGUMENT for a null @p buffer with a nonzero @p size
 */
VEXO_LASER_C_API int vexo_sensor_ports(vexo_sensor* sensor, char* buffer, size_t size, size_t* length);

/**
 * @brief Opens the serial port (115200 baud, 8N1). Does nothing and succeeds
 *        when the handle already has a port open.
 *
 * Sends nothing to the sensor. The port must be one that the handle's first
 * port list named (or a link to one).
 * @param sensor the handle
 * @param port the port's name, zero-terminated
 * @return #VEXO_OK; #VEXO_E_FAILED (no such port, cannot open);
 *         #VEXO_E_ARGUMENT for a null @p port
 */
VEXO_LASER_C_API int vexo_sensor_open(vexo_sensor* sensor, const char* port);

/**
 * @brief Switches the laser off if this handle switched it on, waits 200 ms
 *        and closes the port. With nothing open it only waits.
 * @return #VEXO_OK, #VEXO_E_LASER_OFF, #VEXO_E_PORT_CLOSE,
 *         #VEXO_E_LASER_OFF_AND_PORT_CLOSE; the handle's port is closed in
 *         every case
 */
VEXO_LASER_C_API int vexo_sensor_close(vexo_sensor* sensor);

/**
 * @brief Why the handle's last vexo_sensor_open() failed, as the value of
 *        TPortOpenFailure (0: it did not fail; 2: no such port; 3: permission
 *        denied; 4: busy; see vexoLaserControl.h). Sends nothing.
 * @param sensor the handle
 * @return the reason, or #VEXO_E_NULL_HANDLE
 */
VEXO_LASER_C_API int vexo_sensor_open_failure(vexo_sensor* sensor);

/**
 * @brief Reports whether the handle has a port open.
 * @return 1 open, 0 closed, #VEXO_E_NULL_HANDLE
 */
VEXO_LASER_C_API int vexo_sensor_is_open(vexo_sensor* sensor);

/**
 * @brief Reports whether this handle switched the laser on and has not
 *        switched it off.
 * @return 1 on, 0 off, #VEXO_E_NULL_HANDLE
 */
VEXO_LASER_C_API int vexo_sensor_is_laser_on(vexo_sensor* sensor);

/**
 * @brief Opens @p port if needed, switches the line laser on and sets its duty
 *        values (two command exchanges, about 0.1 s each).
 *
 * When the duty command fails the laser stays counted as on, so that closing
 * switches it off.
 * @param sensor the handle
 * @param port the port to open if none is open yet
 * @param word_arg duty word, 0 to 65535 (sent as two bytes)
 * @param byte_arg duty byte, 0 to 255
 * @return #VEXO_OK, #VEXO_E_FAILED, #VEXO_E_ARGUMENT (null port, value out of
 *         range; nothing sent)
 */
VEXO_LASER_C_API int vexo_sensor_laser_on(vexo_sensor* sensor, const char* port, int word_arg, int byte_arg);

/**
 * @brief Switches the laser off if this handle switched it on.
 * @return #VEXO_OK (also when it was off), #VEXO_E_FAILED
 */
VEXO_LASER_C_API int vexo_sensor_laser_off(vexo_sensor* sensor);

/**
 * @brief Sets the duty values of a laser this handle switched on.
 * @param sensor the handle
 * @param word_arg duty word, 0 to 65535
 * @param byte_arg duty byte, 0 to 255
 * @return #VEXO_OK, #VEXO_E_FAILED (laser not on, exchange failed),
 *         #VEXO_E_ARGUMENT (value out of range; nothing sent)
 */
VEXO_LASER_C_API int vexo_sensor_set_duty(vexo_sensor* sensor, int word_arg, int byte_arg);

/**
 * @brief Switches the camera on (nonzero) or off (0). One exchange.
 * @return #VEXO_OK, #VEXO_E_FAILED (port not open, exchange failed)
 */
VEXO_LASER_C_API int vexo_sensor_set_camera(vexo_sensor* sensor, int on);

/**
 * @brief Reads the sensor's status with temperature and humidity. One
 *        exchange.
 *
 * Refused while another thread writes a file to the sensor through this
 * handle. On failure data_valid is 0, and sensor_status is the sensor's when
 * its reply arrived but said temperature and humidity are not valid, else 0.
 * @param sensor the handle
 * @param status filled in every case but a null handle
 * @return #VEXO_OK, #VEXO_E_FAILED, #VEXO_E_ARGUMENT for a null @p status
 */
VEXO_LASER_C_API int vexo_sensor_status(vexo_sensor* sensor, vexo_status* status);

/**
 * @brief Resets the sensor. One exchange; the port stays open.
 * @return #VEXO_OK, #VEXO_E_FAILED
 */
VEXO_LASER_C_API int vexo_sensor_reset(vexo_sensor* sensor);

/**
 * @brief Reads the device information text from the sensor's flash.
 *
 * One file read (a few exchanges, up to a few seconds). The text is what was
 * stored, up to its first zero byte; it always fits in #VEXO_INFO_BUFFER_SIZE
 * bytes.
 * @param sensor the handle
 * @param buffer receives the text, zero-terminated
 * @param size size of @p buffer in bytes
 * @param length if not null, receives the text's length plus one for its zero
 * @return #VEXO_OK, #VEXO_E_FAILED, #VEXO_E_BUFFER_TOO_SMALL (the text was read
 *         but not copied), #VEXO_E_ARGUMENT for a null @p buffer (nothing
 *         sent)
 */
VEXO_LASER_C_API int vexo_sensor_device_info(vexo_sensor* sensor, char* buffer, size_t size, size_t* length);

/**
 * @brief Writes the device information text to the sensor's flash.
 *
 * One file write (a few exchanges); status queries of this handle are refused
 * meanwhile. A file block carries at most 474 bytes: a longer text fails.
 * @param sensor the handle
 * @param text the text, zero-terminated
 * @return #VEXO_OK, #VEXO_E_FAILED (also for a text too long),
 *         #VEXO_E_ARGUMENT for a null @p text
 */
VEXO_LASER_C_API int vexo_sensor_set_device_info(vexo_sensor* sensor, const char* text);

/**
 * @brief Reads the program information text from the sensor's flash; as
 *        vexo_sensor_device_info().
 */
VEXO_LASER_C_API int vexo_sensor_program_info(vexo_sensor* sensor, char* buffer, size_t size, size_t* length);

/**
 * @brief Loads the 4 x 3 calibration matrix from the sensor (its backup copy
 *        when the main copy fails).
 * @param sensor the handle
 * @param matrix receives 12 doubles, row-major: matrix[3 * row + column]
 * @param count must be #VEXO_MATRIX_ELEMENTS
 * @return #VEXO_OK, #VEXO_E_FAILED, #VEXO_E_ARGUMENT (null @p matrix, wrong
 *         @p count; nothing sent)
 */
VEXO_LASER_C_API int vexo_sensor_load_matrix(vexo_sensor* sensor, double* matrix, size_t count);

/**
 * @brief Stores the 4 x 3 calibration matrix in the sensor's flash.
 *
 * One file write (a few exchanges); status queries of this handle are refused
 * meanwhile.
 * @param sensor the handle
 * @param matrix 12 doubles, row-major
 * @param count must be #VEXO_MATRIX_ELEMENTS
 * @return #VEXO_OK, #VEXO_E_FAILED, #VEXO_E_ARGUMENT (null @p matrix, wrong
 *         @p count; nothing sent)
 */
VEXO_LASER_C_API int vexo_sensor_save_matrix(vexo_sensor* sensor, const double* matrix, size_t count);

/**
 * @brief Writes a firmware image to the sensor and waits for its verdict.
 *
 * Blocks for the transfer plus about 10 s while the sensor flashes (see
 * TSerialComClass::updateDevice()); vexo_sensor_update_with_progress()
 * reports progress as well.
 * @param sensor the handle
 * @param image the image's bytes; the library does not keep the pointer
 * @param size the image's size in bytes, at most INT_MAX
 * @return #VEXO_OK, #VEXO_E_FAILED, #VEXO_E_ARGUMENT (null @p image,
 *         @p size larger than INT_MAX; nothing sent)
 */
VEXO_LASER_C_API int vexo_sensor_update(vexo_sensor* sensor, const unsigned char* image, size_t size);

/**
 * @brief Receives an update's progress: bytes of the image handed to the
 *        port so far, of the whole.
 *
 * Called on the thread of vexo_sensor_update_with_progress() after each
 * piece (4096 bytes), the last time with @p sent_bytes equal to
 * @p total_bytes, while the update holds the port: it must not wait for
 * another thread's call on this handle's port.
 */
typedef void (*vexo_progress_callback)(size_t sent_bytes, size_t total_bytes, void* context);

/**
 * @brief vexo_sensor_update() that calls @p progress after each piece of the image.
 * @param sensor the handle
 * @param image the image's bytes; the library does not keep the pointer
 * @param size the image's size in bytes, at most INT_MAX
 * @param progress called as described at #vexo_progress_callback; may be NULL
 * @param context passed to @p progress unchanged
 * @return as vexo_sensor_update()
 */
VEXO_LASER_C_API int vexo_sensor_update_with_progress(vexo_sensor* sensor, const unsigned char* image,
                                                      size_t size, vexo_progress_callback progress,
                                                      void* context);

/**
 * @brief Switches the fast exchange on (nonzero) or off (0); see
 *        TSerialComClass::setFastExchange(). Off by default.
 * @param sensor the handle
 * @param on nonzero for on
 * @return #VEXO_OK, #VEXO_E_NULL_HANDLE
 */
VEXO_LASER_C_API int vexo_sensor_set_fast_exchange(vexo_sensor* sensor, int on);

/**
 * @brief Switches the write trace on standard output on (nonzero) or off
 *        (0); see TSerialComClass::setTrace(). On unless VEXO_TRACE=0.
 * @param sensor the handle
 * @param on nonzero for on
 * @return #VEXO_OK, #VEXO_E_NULL_HANDLE
 */
VEXO_LASER_C_API int vexo_sensor_set_trace(vexo_sensor* sensor, int on);

#ifdef __cplusplus
}
#endif

#endif /* VEXO_LASER_CONTROL_C_H */
