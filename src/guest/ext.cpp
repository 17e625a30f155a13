// ext2, ext3 and ext4 through libext2fs, which reads the disk through an
// io_manager of our own (read only, the partition's offset applied). The
// block bitmaps give the free blocks; the library handles uninitialised
// groups, flex groups and checksums.
#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include "engine/disk_source.h"
#include "guest/internal.h"
#include "os/os.h"

namespace {

// The area an io channel reads; handed to open through a static, since
// libext2fs opens channels by name only.
struct ext_area {
    disk_source* disk;
    uint64_t start;
    uint64_t size;
    bool read_failed;  // the disk could not be read (reported)
};

ext_area* opening = nullptr;

errcode_t channel_close(io_channel channel);
errcode_t channel_set_blksize(io_channel channel, int size);
errcode_t channel_read(io_channel channel, unsigned long long block, int count, void* data);
errcode_t channel_read32(io_channel channel, unsigned long block, int count, void* data);
errcode_t channel_write(io_channel, unsigned long long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t channel_write32(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t channel_write_byte(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t channel_flush(io_channel) { return 0; }
errcode_t channel_set_option(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }
errcode_t channel_open(const char* name, int flags, io_channel* channel);

struct_io_manager guest_io_manager = [] {
    struct_io_manager m{};
    m.magic = EXT2_ET_MAGIC_IO_MANAGER;
    m.name = "imgsmith guest disk";
    m.open = channel_open;
    m.close = channel_close;
    m.set_blksize = channel_set_blksize;
    m.read_blk = channel_read32;
    m.write_blk = channel_write32;
    m.flush = channel_flush;
    m.write_byte = channel_write_byte;
    m.set_option = channel_set_option;
    m.read_blk64 = channel_read;
    m.write_blk64 = channel_write;
    return m;
}();

errcode_t channel_open(const char* name, int flags, io_channel* channel) {
    if (flags & IO_FLAG_RW) return EXT2_ET_RO_FILSYS;
    if (!opening) return EXT2_ET_BAD_DEVICE_NAME;
    io_channel io = nullptr;
    errcode_t error = ext2fs_get_memzero(sizeof(struct_io_channel), &io);
    if (error) return error;
    uint32_t length = 0;
    while (name[length]) ++length;
    error = ext2fs_get_mem(length + 1, &io->name);
    if (error) {
        ext2fs_free_mem(&io);
        return error;
    }
    Strlcpy(io->name, name, length + 1);
    io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    io->manager = &guest_io_manager;
    io->block_size = 1024;
    io->refcount = 1;
    io->private_data = opening;
    *channel = io;
    return 0;
}

errcode_t channel_close(io_channel channel) {
    if (--channel->refcount > 0) return 0;
    ext2fs_free_mem(&channel->name);
    ext2fs_free_mem(&channel);
    return 0;
}

errcode_t channel_set_blksize(io_channel channel, int size) {
    channel->block_size = size;
    return 0;
}

errcode_t channel_read(io_channel channel, unsigned long long block, int count, void* data) {
    ext_area* area = static_cast<ext_area*>(channel->private_data);
    uint64_t length = count < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                                : static_cast<uint64_t>(count) * channel->block_size;
    uint64_t position = block * static_cast<uint64_t>(channel->block_size);
    if (position > area->size || area->size - position < length || length > 0xFFFFFFFFu)
        return EXT2_ET_SHORT_READ;
    if (!read_disk(area->disk, area->start + position, static_cast<uint8_t*>(data),
                   static_cast<uint32_t>(length))) {
        area->read_failed = true;
        return EXT2_ET_SHORT_READ;
    }
    return 0;
}

errcode_t channel_read32(io_channel channel, unsigned long block, int count, void* data) {
    return channel_read(channel, block, count, data);
}

// ext4 when it uses anything beyond what ext3 knew; ext3 with a journal.
const char* ext_kind(const ext2_super_block* s) {
    const uint32_t ext3_incompat = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_RECOVER |
                                   EXT2_FEATURE_INCOMPAT_META_BG;
    const uint32_t ext3_ro = EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    if ((s->s_feature_incompat & ~ext3_incompat) || (s->s_feature_ro_compat & ~ext3_ro)) return "ext4";
    if (s->s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL) return "ext3";
    return "ext2";
}

}  // namespace

bool guest_ext_supported() { return true; }

int read_ext_area(disk_source* disk, guest_area* area, guest_map* map) {
    static bool tables_added = false;
    if (!tables_added) {
        initialize_ext2_error_table();
        tables_added = true;
    }
    area->kind = "ext";
    ext_area source{disk, area->start, area->size, false};
    opening = &source;
    ext2_filsys fs = nullptr;
    errcode_t error = ext2fs_open2(disk->name, nullptr, EXT2_FLAG_64BITS, 0, 0, &guest_io_manager, &fs);
    opening = nullptr;
    if (source.read_failed) {
        if (fs) ext2fs_close_free(&fs);
        return 0;
    }
    if (error) {
        keep_whole(area, "libext2fs cannot open it", error_message(error));
        return 1;
    }
    ext2_super_block* s = fs->super;
    area->kind = ext_kind(s);
    const char* why = nullptr;
    if (ext2fs_has_feature_journal_needs_recovery(s)) why = "the journal needs recovery";
    else if (s->s_state & EXT2_ERROR_FS) why = "errors recorded in the file system";
    else if (!(s->s_state & EXT2_VALID_FS)) why = "not unmounted cleanly";
    else if (s->s_feature_ro_compat & ~static_cast<uint32_t>(EXT2_LIB_FEATURE_RO_COMPAT_SUPP))
        why = "features unknown to libext2fs";
    else if (ext2fs_blocks_count(s) > area->size / EXT2_BLOCK_SIZE(s))
        why = "the file system is larger than its partition";
    if (why) {
        keep_whole(area, why);
        ext2fs_close_free(&fs);
        return 1;
    }
    error = ext2fs_read_block_bitmap(fs);
    if (source.read_failed) {
        ext2fs_close_free(&fs);
        return 0;
    }
    if (error) {
        keep_whole(area, "libext2fs cannot read the block bitmaps", error_message(error));
        ext2fs_close_free(&fs);
        return 1;
    }
    const uint64_t block_bytes = EXT2_BLOCK_SIZE(s);
    const blk64_t end = ext2fs_blocks_count(s) - 1;
    blk64_t at = s->s_first_data_block;
    uint64_t free_bytes = 0;
    while (at <= end) {
        blk64_t first = 0;
        if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, at, end, &first)) break;
        blk64_t next = 0;
        if (ext2fs_find_first_set_block_bitmap2(fs->block_map, first, end, &next)) next = end + 1;
        add_free_range(map, area->start + first * block_bytes, (next - first) * block_bytes);
        free_bytes += (next - first) * block_bytes;
        at = next;
    }
    area->free_bytes = free_bytes;
    ext2fs_close_free(&fs);
    return 1;
}
