// UUID text forms, and the images found near an image.
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"

#include "image/family.h"
#include "image/uuid.h"

namespace {

using namespace t;

// The stored form keeps the first three fields little-endian and the last eight bytes in order: 33
// 22 11 00 prints as 00112233, 55 44 as 4455 and 77 46 as 4677. Parsing accepts either letter case
// and one pair of braces around the whole text. It refuses a lone brace, missing hyphens, a wrong
// separator, a non-hex digit, a text too short or too long, and the empty string; each accepted
// text yields the stored bytes.
TEST(Uuid, TextForms) {
    // As stored: the first three fields little-endian.
    const uint8_t stored[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x46,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    char text[UUID_TEXT_BYTES];
    format_uuid(stored, text);
    EXPECT_STREQ(text, "00112233-4455-4677-8899-aabbccddeeff");
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"00112233-4455-4677-8899-aabbccddeeff", true},
        {"00112233-4455-4677-8899-AABBCCDDEEFF", true},
        {"{00112233-4455-4677-8899-aabbccddeeff}", true},
        {"{00112233-4455-4677-8899-aabbccddeeff", false},
        {"00112233-4455-4677-8899-aabbccddeeff}", false},
        {"00112233445546778899aabbccddeeff", false},
        {"00112233-4455-4677-8899-aabbccddeef", false},
        {"00112233-4455-4677-8899-aabbccddeeff0", false},
        {"0011223g-4455-4677-8899-aabbccddeeff", false},
        {"00112233-4455-4677-8899_aabbccddeeff", false},
        {"", false},
    };
    for (const auto& c : cases) {
        uint8_t parsed[16] = {};
        EXPECT_EQ(parse_uuid(c.text, parsed), c.valid) << c.text;
        if (c.valid) {
            EXPECT_TRUE(uuids_equal(parsed, stored)) << c.text;
        }
    }
    uint8_t zero[16] = {};
    EXPECT_TRUE(uuid_is_zero(zero));
    EXPECT_FALSE(uuid_is_zero(stored));
}

// image() writes a one-block image of 1024 bytes: the header, then 0xFF over the map and the rest.
// Images differ only in their two UUIDs.
class Family : public scratch {
protected:
    // An image whose creation UUID is all `id` and parent UUID all `parent`.
    void image(const std::string& name, uint8_t id, uint8_t parent) {
        layout l;
        l.blocks = 1;
        std::string bytes = make_header(l);
        for (int i = 0; i < 16; ++i) {
            bytes[0x188 + i] = static_cast<char>(id);
            bytes[0x1A8 + i] = static_cast<char>(parent);
        }
        bytes.resize(1024, '\xff');
        write_file(path(name), bytes);
    }
    // Sorted, so comparisons do not depend on the order the listing produced.
    std::vector<std::string> names(const nearby_images& list) {
        std::vector<std::string> out;
        for (uint32_t k = 0; k < list.count; ++k) out.push_back(list.items[k].path);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// disk.vdi (id 2, parent 1) is listed against its surroundings. base.vdi is reached through vm/..,
// and copy.VDI and the Snapshots image qualify. The image itself and its hard link, the other
// folder, a .vdi that is not an image and a .raw file are left out.
TEST_F(Family, FolderParentAndSnapshots) {
    ::mkdir(path("vm").c_str(), 0755);
    ::mkdir(path("vm/Snapshots").c_str(), 0755);
    ::mkdir(path("vm/other").c_str(), 0755);
    image("base.vdi", 1, 0);             // beside the folder: the parent folder
    image("vm/disk.vdi", 2, 1);          // the image itself
    image("vm/copy.VDI", 3, 2);          // its own folder, any case of the suffix
    image("vm/Snapshots/{s}.vdi", 4, 2); // its Snapshots folder
    image("vm/other/far.vdi", 5, 2);     // elsewhere: not looked at
    write_file(path("vm/notes.vdi"), "not an image");
    image("vm/image.raw", 6, 2);         // not named .vdi
    ::link(path("vm/disk.vdi").c_str(), path("vm/hardlink.vdi").c_str());  // itself again
    const std::string self = path("vm/disk.vdi");
    nearby_images list;
    ASSERT_EQ(list_nearby_images(self.c_str(), &list), 1);
    EXPECT_EQ(names(list), (std::vector<std::string>{path("vm") + "/../base.vdi", path("vm/Snapshots/{s}.vdi"),
                                                     path("vm/copy.VDI")}));
    std::string header = read_file(self, 512);
    // copy.VDI and the snapshot both name id 2 as their parent, so either may be returned.
    const nearby_image* child = find_dependent(&list, reinterpret_cast<const uint8_t*>(header.data()));
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(std::string(child->path) == path("vm/copy.VDI") ||
                std::string(child->path) == path("vm/Snapshots/{s}.vdi"));
    // An image whose creation UUID is zero has no dependents, although
    // images without a parent carry a zero parent UUID.
    std::string no_identity = header;
    std::fill(no_identity.begin() + 0x188, no_identity.begin() + 0x198, '\0');
    // The list is read again so the orphan, whose parent UUID is zero, is present when the zeroed
    // identity is matched against it.
    image("vm/orphan.vdi", 7, 0);
    free_nearby_images(&list);
    ASSERT_EQ(list_nearby_images(self.c_str(), &list), 1);
    EXPECT_EQ(find_dependent(&list, reinterpret_cast<const uint8_t*>(no_identity.data())), nullptr);
    free_nearby_images(&list);
    // Freeing also resets the count.
    EXPECT_EQ(list.count, 0u);
}

// A bare name is looked up in the working folder, and its neighbours come back with a ./ prefix.
TEST_F(Family, BareNameInTheWorkingFolder) {
    image("a.vdi", 1, 0);
    image("b.vdi", 2, 1);
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    nearby_images list;
    ASSERT_EQ(list_nearby_images("a.vdi", &list), 1);
    std::string header = read_file("a.vdi", 512);
    const nearby_image* child = find_dependent(&list, reinterpret_cast<const uint8_t*>(header.data()));
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(child->path, "./b.vdi");
    free_nearby_images(&list);
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
}

}  // namespace
