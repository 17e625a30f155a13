// NTFS through libntfs-3g, whose device operations read the disk through
// the disk source (read only, the partition's offset applied). $Bitmap
// gives the free clusters. The volume is opened read only, which the library
// allows on any volume; the checks it makes before a writable mount (dirty
// flag, hibernation and fast start-up, a log file with pending changes) are
// made here through the library, and each keeps the volume whole.
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

// The library's headers are plain C without extern "C" of their own.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logfile.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}

#include "engine/disk_source.h"
#include "guest/internal.h"
#include "os/os.h"

namespace {

// Each pass reads this many bytes of $Bitmap, so it covers eight times as many clusters: 65536
// bytes give 524288 clusters, which is 2 GiB of volume at 4 KiB clusters.
constexpr uint32_t BITMAP_CHUNK = 64u << 10;

// The private state behind the library's device. Offsets the library passes are relative to start,
// and reads are clipped to size.
struct ntfs_area {
    disk_source* disk;
    uint64_t start;
    uint64_t size;
    // The current offset used by device_seek and device_read; device_pread neither uses nor moves
    // it.
    int64_t position;
    // Checked after each library call, so a disk failure returns zero instead of being mistaken
    // for a damaged volume.
    bool read_failed;  // the disk could not be read (reported)
};

ntfs_area* area_of(ntfs_device* dev) { return static_cast<ntfs_area*>(dev->d_private); }

int device_open(ntfs_device* dev, int flags) {
    // Any open that asks for write access fails with EROFS, so the library cannot mount the volume
    // writable through this device.
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    NDevSetOpen(dev);
    NDevSetReadOnly(dev);
    return 0;
}

int device_close(ntfs_device* dev) {
    NDevClearOpen(dev);
    return 0;
}

s64 device_pread(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
    ntfs_area* area = area_of(dev);
    if (offset < 0 || count < 0) {
        errno = EINVAL;
        return -1;
    }
    // Reads at or past the partition's end return 0, as at end of file. Longer reads are cut to
    // what remains.
    if (static_cast<uint64_t>(offset) >= area->size) return 0;
    if (static_cast<uint64_t>(count) > area->size - offset) count = static_cast<s64>(area->size - offset);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (s64 done = 0; done < count;) {
        // Reads go in pieces of at most 1 GiB so each length fits the uint32_t piece.
        uint32_t piece = count - done > (1 << 30) ? (1u << 30) : static_cast<uint32_t>(count - done);
        // area->start turns the partition-relative offset into a disk offset.
        if (!read_disk(area->disk, area->start + offset + done, out + done, piece)) {
            area->read_failed = true;
            errno = EIO;
            return -1;
        }
        done += piece;
    }
    return count;
}

s64 device_seek(ntfs_device* dev, s64 offset, int whence) {
    ntfs_area* area = area_of(dev);
    // Any whence other than SEEK_SET and SEEK_CUR counts from the partition's end.
    s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? area->position : static_cast<s64>(area->size);
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    area->position = base + offset;
    return area->position;
}

s64 device_read(ntfs_device* dev, void* buffer, s64 count) {
    s64 n = device_pread(dev, buffer, count, area_of(dev)->position);
    // The position moves only by the bytes actually read; a failure or end of file leaves it where
    // it was.
    if (n > 0) area_of(dev)->position += n;
    return n;
}

s64 device_write(ntfs_device*, const void*, s64) {
    errno = EROFS;
    return -1;
}

s64 device_pwrite(ntfs_device*, const void*, s64, s64) {
    errno = EROFS;
    return -1;
}

int device_sync(ntfs_device*) { return 0; }

// The partition is reported as a regular file of its own size, since nothing is known of a real
// device here.
int device_stat(ntfs_device* dev, struct stat* buffer) {
    ClearMem(buffer, sizeof *buffer);
    buffer->st_mode = S_IFREG;
    buffer->st_size = static_cast<off_t>(area_of(dev)->size);
    return 0;
}

int device_ioctl(ntfs_device*, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

// Positional initialisation, so the functions must stay in the order of ntfs_device_operations'
// members.
ntfs_device_operations guest_device_operations = {
    device_open, device_close, device_seek, device_read, device_write,
    device_pread, device_pwrite, device_sync, device_stat, device_ioctl,
};

// Null when the log file says every change reached the volume.
const char* log_file_state(ntfs_volume* volume) {
    ntfs_inode* inode = ntfs_inode_open(volume, FILE_LogFile);
    if (!inode) return "the log file cannot be read";
    ntfs_attr* data = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0);
    const char* why = nullptr;
    if (!data) {
        why = "the log file cannot be read";
    } else {
        RESTART_PAGE_HEADER* restart = nullptr;
        if (!ntfs_check_logfile(data, &restart) || !ntfs_is_logfile_clean(data, restart))
            why = "the log file holds changes not yet on the volume";
        // The restart page is freed on both outcomes of the checks; it may still be null.
        free(restart);  // allocated by the library
        ntfs_attr_close(data);
    }
    ntfs_inode_close(inode);
    return why;
}

// Turns the errno left by a failed mount into the detail added after the reason.
const char* mount_refusal(int error) {
    switch (error) {
    case EPERM: return "hibernated or left by Windows fast start-up";
    case EIO: return "damaged";
    case EINVAL: return "not a valid NTFS volume";
    case EOPNOTSUPP: return "an NTFS version not supported";
    case ENOMEM: return "out of memory";
    default: return "refused";
    }
}

}  // namespace

bool guest_ntfs_supported() { return true; }

int read_ntfs_area(disk_source* disk, guest_area* area, guest_map* map) {
    // Silences the library's own messages, so only this reader's reasons are shown.
    ntfs_log_set_handler(ntfs_log_handler_null);
    area->kind = "NTFS";
    // The library reaches this stack object through dev, so it must outlive the volume; it does,
    // since the volume is unmounted before return.
    ntfs_area source{disk, area->start, area->size, 0, false};
    ntfs_device* dev = ntfs_device_alloc(disk->name, 0, &guest_device_operations, &source);
    if (!dev) {
        PrintFault(ERROR_NO_FREE_STORE, disk->name);
        return 0;
    }
    ntfs_volume* volume = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
    if (!volume) {
        // errno is saved before ntfs_device_free can change it.
        int error = errno;
        ntfs_device_free(dev);
        // A disk failure during the mount returns zero rather than blaming the volume.
        if (source.read_failed) return 0;
        keep_whole(area, "libntfs-3g cannot open it", mount_refusal(error));
        return 1;
    }
    const char* why = nullptr;
    // The first check that fails gives the reason; later ones are not made.
    if (volume->flags & VOLUME_IS_DIRTY) {
        why = "marked dirty";
    } else if (ntfs_volume_check_hiberfile(volume, 0) < 0) {
        why = errno == EPERM ? "hibernated or left by Windows fast start-up" : "the hibernation file cannot be read";
    } else if (const char* log = log_file_state(volume)) {
        why = log;
    } else if (static_cast<uint64_t>(volume->nr_clusters) > area->size / volume->cluster_size) {
        why = "the file system is larger than its partition";
    }
    uint64_t free_bytes = 0;
    uint8_t* buffer = nullptr;
    if (!why && !source.read_failed) {
        buffer = static_cast<uint8_t*>(AllocVecTags(BITMAP_CHUNK, TAG_END, 0, 0));
        if (!buffer) {
            PrintFault(ERROR_NO_FREE_STORE, disk->name);
            // An allocation failure is counted as a read failure, so the function returns zero.
            source.read_failed = true;
        }
    }
    const uint64_t clusters = static_cast<uint64_t>(volume->nr_clusters);
    const uint64_t cluster_bytes = volume->cluster_size;
    for (uint64_t base = 0; buffer && !why && base < clusters; base += 8ull * BITMAP_CHUNK) {
        uint64_t bits = clusters - base < 8ull * BITMAP_CHUNK ? clusters - base : 8ull * BITMAP_CHUNK;
        // Bytes needed for this pass's bits, rounded up for a partial last byte.
        s64 want = static_cast<s64>((bits + 7) / 8);
        // base is a multiple of eight, so base / 8 is the exact byte offset into $Bitmap.
        if (ntfs_attr_pread(volume->lcnbmp_na, static_cast<s64>(base / 8), want, buffer) != want) {
            why = "$Bitmap cannot be read";
            break;
        }
        for (uint64_t k = 0; k < bits; ++k) {
            // A full byte skips its eight clusters; with the loop's ++k, k moves on by eight.
            if (k % 8 == 0 && buffer[k / 8] == 0xFF) {
                k += 7;  // eight clusters in use
                continue;
            }
            // A set bit is a cluster in use. Each free cluster is added as its own range, in
            // increasing order as add_free_range requires.
            if (buffer[k / 8] >> (k % 8) & 1) continue;
            add_free_range(map, area->start + (base + k) * cluster_bytes, cluster_bytes);
            free_bytes += cluster_bytes;
        }
    }
    FreeVec(buffer);
    ntfs_umount(volume, FALSE);
    // A disk failure is reported as zero even when a reason was also found.
    if (source.read_failed) return 0;
    if (why) {
        // Ranges from passes before a failed $Bitmap read are taken back, since the area is now
        // kept whole.
        discard_free_ranges(map, area->start, area->start + area->size);
        keep_whole(area, why);
        return 1;
    }
    // free_bytes is set only when the area is not kept whole.
    area->free_bytes = free_bytes;
    return 1;
}
