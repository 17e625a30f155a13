// Operating system services: files, console, memory, strings, the break
// signal, randomness and locks, as the rest of imgsmith sees them. No other
// part of the program calls the C library for these things.
//
// The layer is written for Linux. Most of it is plain POSIX; these parts use
// Linux calls, and the layer does not build elsewhere as it is. In brackets,
// what another system would put in their place without changing what the
// callers see:
//   - WriteBehind: sync_file_range (nothing: SyncFile does it all);
//   - ReserveFileSpace: fallocate (posix_fallocate, or the length alone);
//   - GetRandom: getrandom (reading /dev/urandom);
//   - ReadAhead, CopyFileData, TestZero: posix_fadvise WILLNEED,
//     copy_file_range, and SEEK_DATA and SEEK_HOLE to pass over the holes of
//     sparse files (no read-ahead; -2 from CopyFileData, so the callers read
//     and write; holes read like data);
//   - LockFile, LockFileShared: open file description locks, F_OFD_SETLK and
//     F_OFD_GETLK (no lock, as on file systems that cannot lock);
//   - exclusive opening of block devices (O_EXCL), and SameFile's look
//     beneath block devices through /sys/dev/block and LOOP_GET_STATUS64
//     (device and inode alone).
// Files: file.cpp, device.cpp, transfer.cpp (read-ahead, copies, zero
// tests); console and formatted output: console.cpp; memory: memory.cpp;
// text: text.cpp; break signal: signal.cpp; randomness: random.cpp; locks:
// lock.cpp; names and folders: path.cpp, folder.cpp. Every system call
// goes through one table (syscalls.h), where the tests stand in for the
// system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// An open file or console stream. Zero (nullptr) means "none".
struct os_file;

// Open modes.
constexpr int32_t MODE_OLDFILE = 1005;   // existing file, read and write
constexpr int32_t MODE_NEWFILE = 1006;   // create or truncate, read and write
constexpr int32_t MODE_READWRITE = 1004;  // existing or new file, not emptied
constexpr int32_t MODE_READONLY = 1107;  // existing file, read only

constexpr int32_t OFFSET_BEGINNING = -1;

constexpr uint32_t SIGBREAKF_CTRL_C = 0x1000;

// Error codes reported by the program itself. Codes that come from the
// operating system are kept in a range of their own (see IoErr) so that
// they can never be taken for one of these.
constexpr int32_t ERROR_NO_FREE_STORE = 103;
constexpr int32_t ERROR_OBJECT_IN_USE = 202;  // another program holds a lock
constexpr int32_t ERROR_BREAK = 304;

constexpr int RETURN_OK = 0;
constexpr int RETURN_FAIL = 20;

// Tags for AllocVecTags.
constexpr uint32_t TAG_END = 0;
constexpr uint32_t AVT_ClearWithValue = 0x80000001u;

// Process-wide streams, set by the command front end and used for all
// output. They start out as standard output and standard error.
extern os_file* StdOut;
extern os_file* StdErr;

// Must run before the program's work: installs the break handler (a first
// Ctrl-C is seen by CheckSignal, a second one ends the program at once with
// exit status 130) and makes a closed output pipe an ordinary write error
// instead of a fatal signal.
void StartUp();

os_file* Output();
os_file* ErrorOutput();

// Files. Positions and sizes are 64-bit; transfer lengths are 32-bit.
// Read and Write loop over partial transfers and interrupted calls, so a
// count short of the length means end of file (Read) or an error.
// A block device opened for writing is opened exclusively: one that is
// mounted or in use fails with EBUSY.
os_file* Open(const char* name, int32_t mode);
// Zero when closing reported an error (the data may not have been written).
int32_t Close(os_file* file);
int64_t Read(os_file* file, void* buffer, uint32_t length);
int64_t Write(os_file* file, const void* buffer, uint32_t length);
int32_t ChangeFilePosition(os_file* file, int64_t position, int32_t mode);
int32_t ChangeFileSize(os_file* file, int64_t size, int32_t mode);
int64_t GetFileSize(os_file* file);

// Makes everything written to the file so far durable. Nonzero on success.
int32_t SyncFile(os_file* file);
// From now on, data written to the file starts on its way to the disk at
// once, so that a later SyncFile has little left to wait for.
void WriteBehind(os_file* file);
// Like ChangeFileSize, and the disk space of the new length is reserved, so
// that later writes into it cannot fail for want of space. Where the file
// system cannot reserve, a plain length change.
int32_t ReserveFileSpace(os_file* file, int64_t size);
// Tells the kernel that this part of the file will be read soon, so that it
// starts reading it now, several requests in flight (posix_fadvise
// WILLNEED; elsewhere: nothing).
void ReadAhead(os_file* file, int64_t position, int64_t length);

// Copies length bytes from one file to another inside the kernel, without
// passing them through the program (copy_file_range; on XFS and btrfs it
// shares extents). Returns the count copied (fewer than length where the
// source ends), -1 on failure (IoErr set), or -2 when the kernel cannot copy
// between these files (devices, other file systems, elsewhere than Linux):
// the caller then reads and writes.
int64_t CopyFileData(os_file* from, int64_t from_position, os_file* to, int64_t to_position,
                     uint32_t length);

// Copies like CopyFileData, but only the source's data: where the source
// has holes (as the file system sees them, at its block size) the target
// gets holes too, punched so that whatever it held there reads zeros. A
// sparse stretch stays sparse in its copy. Where holes cannot be punched
// they are copied as zeros. Same returns as CopyFileData.
int64_t CopyFileExtents(os_file* from, int64_t from_position, os_file* to, int64_t to_position,
                        uint32_t length);

// Tests whether this part of the file is all zero bytes, through a
// read-only mapping, without copying it (mmap; a file cut under the mapping
// is a read error, not a crash); the holes of a sparse file are not read. Returns the count of bytes tested (fewer
// than length where the file ends; *zero tells about those), -1 on a read
// error (IoErr set), or -2 when the file cannot be mapped: the caller then
// reads it.
int64_t TestZero(os_file* file, int64_t position, uint32_t length, int32_t* zero);

// Which of the program's own standard streams a name leads to (the same
// device and inode: /dev/stdout, /proc/self/fd/1, the file that standard
// output is redirected to). The memory devices (/dev/null and the like)
// hold nothing to mix up and count as neither.
constexpr int32_t STREAM_NONE = 0;
constexpr int32_t STREAM_OUTPUT = 1;
constexpr int32_t STREAM_INPUT = 2;
int32_t StandardStreamOf(const char* name);
// The program's standard output as a file to write data to: each Write
// goes after the last one, whatever position was set, so that a pipe
// takes it (no seeking, no length change). Close leaves the stream open.
// Null when there is no memory (IoErr set).
os_file* OpenStandardOutput();

// Nonzero for a regular file (not a device): bytes it was extended by with
// ChangeFileSize read as zeros.
int32_t IsRegularFile(os_file* file);
int32_t IsBlockDevice(os_file* file);

// What a name leads to, without opening it.
constexpr int32_t KIND_NONE = 0;     // nothing (or it cannot be looked at)
constexpr int32_t KIND_REGULAR = 1;  // a regular file
constexpr int32_t KIND_BLOCK = 2;    // a block device
constexpr int32_t KIND_OTHER = 3;    // a directory, character device, pipe or socket
int32_t FileKind(const char* name);

// Takes an exclusive lock on the whole file for as long as it stays open,
// the kind of lock qemu and VirtualBox take on the images they use. Nonzero
// when taken, or when the file system has no such locks; zero when another
// program holds one (IoErr is ERROR_OBJECT_IN_USE) or on failure.
int32_t LockFile(os_file* file);
// A reader's locks, for as long as the file stays open: shared ones that
// keep out writers (ours with LockFile, qemu's, VirtualBox's) and let other
// readers in, qemu's included. Zero, IoErr ERROR_OBJECT_IN_USE, when a
// writer holds the file already; nonzero when taken, or when the file
// system has no such locks.
int32_t LockFileShared(os_file* file);

// Fills the buffer with random bytes from the kernel. Nonzero on success.
int32_t GetRandom(void* buffer, uint32_t length);
// Nonzero when both names exist and lead to the same file, also when one
// lies beneath the other, or both beneath one device or file, through
// partitions, loop devices' backing files and the devices a mapped or RAID
// device is built on, to any depth. Two partitions of one disk count as the
// same file: where each starts is not looked at.
int32_t SameFile(const char* name1, const char* name2);

// Names: RenameFile puts a file under another name in the same file
// system, replacing what was there at once (no moment without a file at
// `to`); DeleteFile removes a name (a name that is not there is no
// failure; a symbolic link is removed, not what it leads to). SyncFolder makes the folder's entries
// (a rename, a new or removed name) durable. Nonzero on success (IoErr set
// on failure). In path.cpp.
int32_t RenameFile(const char* from, const char* to);
int32_t DeleteFile(const char* name);
int32_t SyncFolder(const char* name);

// Folders: the names in one, "." and ".." left out, in no set order. Null
// from OpenFolder on failure (IoErr set) and from NextFolderEntry at the
// end; a name stays valid until the next call.
struct os_folder;
os_folder* OpenFolder(const char* name);
const char* NextFolderEntry(os_folder* folder);
void CloseFolder(os_folder* folder);

int32_t IoErr();
void PrintFault(int32_t code, const char* header);

// Formatted output. Conversions: %s, %ld, %lu, %lx, %08lx, %02ld, %%.
// Every numeric argument is 32 bits wide; wider ones are refused when the
// program is compiled.
struct fmt_arg {
    const char* text;  // non-null for %s arguments
    uint32_t value;
};

inline fmt_arg to_fmt_arg(const char* text) { return {text ? text : "", 0}; }
inline fmt_arg to_fmt_arg(char* text) { return to_fmt_arg(static_cast<const char*>(text)); }
template <class T>
inline fmt_arg to_fmt_arg(T value) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4,
                  "format arguments are 32-bit numbers or texts");
    return {nullptr, static_cast<uint32_t>(value)};
}

void VFPrintf(os_file* stream, const char* format, const fmt_arg* args, size_t count);

template <class... A>
void FPrintf(os_file* stream, const char* format, A... args) {
    const fmt_arg list[] = {to_fmt_arg(args)..., {nullptr, 0}};
    VFPrintf(stream, format, list, sizeof...(A));
}
template <class... A>
void Printf(const char* format, A... args) {
    FPrintf(StdOut, format, args...);
}

void Flush(os_file* stream);
// The error code of the first write to standard output that failed (a full
// disk, a closed pipe), or zero when all went out.
int32_t OutputError();

// Reads a signed decimal number after leading blanks and tabs. Returns the
// number of characters used, or -1 when no digit follows. Values beyond the
// 32-bit range saturate.
int32_t StrToLong(const char* text, int32_t* value);

// A 64-bit number in decimal, for the formatted output (which takes 32-bit
// numbers): written to text (DECIMAL_BYTES at least), which is returned.
constexpr uint32_t DECIMAL_BYTES = 24;
const char* FormatDecimal(uint64_t value, char* text);

// Nonzero if a break (Ctrl-C) arrived since the last check; clears it.
uint32_t CheckSignal(uint32_t mask);

// Memory.
void* AllocVecTags(uint32_t size, uint32_t tag, uint32_t value, uint32_t end);
void* AllocVecTagList(uint32_t size, const void* tags);
void FreeVec(void* memory);
void CopyMem(const void* source, void* destination, uint32_t size);
void ClearMem(void* memory, uint32_t size);
// True when every byte is zero.
bool MemIsZero(const void* memory, size_t size);

// Strings. Stricmp ignores ASCII letter case.
int32_t Stricmp(const char* a, const char* b);
uint32_t Strlcpy(char* destination, const char* source, uint32_t size);
