// Device names: normalisation and classification.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "log_capture.h"
#include "tavro_internal.h"

namespace {

// The prefix that a name without a colon gets, nine characters long.
const std::string P = "\\$device\\";

// One name, its normalised form, and what GetDeviceType returns and stores for it. The result and
// the type are separate: com1: returns 0 and still has no type.
struct NameCase {
    std::string name;
    std::string normalised;
    int32_t result;
    int32_t type;
    std::string host = "";
    uint16_t port = 0;
};

// A name with a colon is kept as it is. Any other gets the prefix unless it has it already, and
// the part after its last backslash is put in upper case. The prefix is matched with its exact
// case, so one written as $DEVICE is treated as part of the name and gets a second prefix.
// CANGATE:80 shows that a CAN name wins over the host and port form.
TEST(DeviceName, NormalisedAndClassified) {
    const NameCase cases[] = {
        {"COM1:", "COM1:", 0, DEVTYPE_SERIAL},
        {"COM1", P + "COM1", 0, DEVTYPE_SERIAL},
        {"com1", P + "COM1", 0, DEVTYPE_SERIAL},
        {"com1:", "com1:", 0, DEVTYPE_NONE, "com1", 0},
        {"tty0", P + "TTY0", -1, DEVTYPE_NONE},
        {"/dev/ttyUSB0:", "/dev/ttyUSB0:", 0, DEVTYPE_SERIAL},
        {"can0", P + "CAN0", 0, DEVTYPE_CAN},
        {P + "com2", P + "COM2", 0, DEVTYPE_SERIAL},
        {P + "sub\\com3", P + "sub\\COM3", 0, DEVTYPE_SERIAL},
        {"\\$DEVICE\\can1", P + "\\$DEVICE\\CAN1", 0, DEVTYPE_CAN},
        {"10.0.0.5:80", "10.0.0.5:80", 0, DEVTYPE_NETWORK, "10.0.0.5", 80},
        {"myhost:65535", "myhost:65535", 0, DEVTYPE_NETWORK, "myhost", 65535},
        {"myhost:00080", "myhost:00080", 0, DEVTYPE_NETWORK, "myhost", 80},
        // A port that is not 1 to 65535 in digits alone is no device.
        {"myhost:80x", "myhost:80x", 0, DEVTYPE_NONE, "myhost", 0},
        {"myhost:65536", "myhost:65536", 0, DEVTYPE_NONE, "myhost", 0},
        {"myhost:65616", "myhost:65616", 0, DEVTYPE_NONE, "myhost", 0},
        {"myhost:-1", "myhost:-1", 0, DEVTYPE_NONE, "myhost", 0},
        {"myhost:+80", "myhost:+80", 0, DEVTYPE_NONE, "myhost", 0},
        {"myhost: 80", "myhost: 80", 0, DEVTYPE_NONE, "myhost", 0},
        {"myhost:", "myhost:", 0, DEVTYPE_NONE, "myhost", 0},
        {":80", ":80", 0, DEVTYPE_NONE, "", 80},
        {"myhost:0", "myhost:0", 0, DEVTYPE_NONE, "myhost", 0},
        {"myhost:99999999999999999999", "myhost:99999999999999999999", 0,
         DEVTYPE_NONE, "myhost", 0},
        {"CANGATE:80", "CANGATE:80", 0, DEVTYPE_CAN},
        {"123", P + "123", -1, DEVTYPE_NONE},
        {"ABC", P + "ABC", -1, DEVTYPE_NONE},
        {"caf\xc3\xa9", P + "CAF\xc3\xa9", -1,
         DEVTYPE_NONE},  // non-ASCII untouched
    };
    for (const NameCase &c : cases) {
        DeviceContext dev;
        InitRecord(&dev);
        EXPECT_EQ(NormalizeDeviceName(c.name.c_str(), dev.deviceName), 0);
        EXPECT_EQ(std::string(dev.deviceName), c.normalised) << c.name;
        EXPECT_EQ(GetDeviceType(&dev), c.result) << c.name;
        EXPECT_EQ(dev.deviceType, c.type) << c.name;
        // Cases that give neither a host nor a port say nothing about these members. The empty
        // host of :80 is still checked, because its port is not 0.
        if (!c.host.empty() || c.port != 0) {
            EXPECT_EQ(std::string(dev.hostName), c.host) << c.name;
            // The port must be checked before it is cut to 16 bits: 65616 is 65536 + 80 and would
            // otherwise pass as port 80.
            EXPECT_EQ(dev.tcpPort, c.port) << c.name;
        }
    }
}

TEST(DeviceName, TypeIsDecidedOnceAndLoggedOnlyWhenExamined) {
    LogCapture log(LOG_NORMAL);
    DeviceContext dev;
    InitRecord(&dev);
    NormalizeDeviceName("COM1:", dev.deviceName);
    EXPECT_EQ(GetDeviceType(&dev), 0);
    // The new name would be a network device, so a type that is still serial below shows that the
    // name was not read again.
    std::strcpy(dev.deviceName, "10.0.0.1:5");  // ignored from now on
    EXPECT_EQ(GetDeviceType(&dev), 0);
    EXPECT_EQ(dev.deviceType, DEVTYPE_SERIAL);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has("+++ ", "GetDeviceType"));

    // A record that stayed untyped is examined (and logged) every time.
    DeviceContext none;
    InitRecord(&none);
    NormalizeDeviceName("ABC", none.deviceName);
    GetDeviceType(&none);
    GetDeviceType(&none);
    // One line from the first record and two from the untyped one.
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(DeviceName, UninitialisedRecordIsInitialisedFirst) {
    DeviceContext dev;
    // With this pattern the magic number does not match, which is how a record that was never set
    // up is told from a ready one.
    std::memset(&dev, 0x5A, sizeof dev);
    GetDeviceType(&dev);
    EXPECT_EQ(dev.magic, DEVICE_MAGIC);
    EXPECT_EQ(dev.portHandle, -1);
    EXPECT_EQ(dev.socketHandle, -1);
    EXPECT_EQ(dev.channelOpen, 0u);
    EXPECT_EQ(dev.deviceName[0], '\0');
}

TEST(DeviceName, OverlongNamesAreRefusedNotCut) {
    LogCapture log(LOG_MINIMAL - 1);
    DeviceContext dev;
    InitRecord(&dev);
    // 263 characters fit exactly, with and without the prefix.
    std::string fits(263, 'x');
    // The colon keeps the name free of the prefix, so its own 263 characters are what is measured.
    fits[0] = ':';
    EXPECT_EQ(NormalizeDeviceName(fits.c_str(), dev.deviceName), 0);
    EXPECT_EQ(std::string(dev.deviceName), fits);
    // The prefix counts towards the limit: 254 characters and the nine of the prefix make 263.
    std::string bare(263 - P.size(), 'a');
    EXPECT_EQ(NormalizeDeviceName(bare.c_str(), dev.deviceName), 0);
    EXPECT_EQ(std::strlen(dev.deviceName), 263u);

    // Too long with a colon, too long by one character once the prefix is added, and far too long.
    for (const std::string &name :
         {std::string(264, 'A') + ":", std::string(264 - P.size(), 'a'),
          std::string(5000, 'C')}) {
        // Set up anew, so that the empty name found below cannot come with a type left from an
        // earlier round.
        InitRecord(&dev);
        EXPECT_EQ(NormalizeDeviceName(name.c_str(), dev.deviceName), -1);
        EXPECT_EQ(dev.deviceName[0], '\0');
        EXPECT_EQ(GetDeviceType(&dev), -1);
        EXPECT_EQ(dev.deviceType, DEVTYPE_NONE);
    }
    EXPECT_TRUE(log.contains("device name too long"));

    // A host part of 256 characters does not fit hostName: no location.
    InitRecord(&dev);
    // The whole name has 259 characters and passes the first limit, so only the host part can be
    // what is refused. The longest host that fits has 255.
    std::string host = std::string(256, 'h') + ":80";
    ASSERT_EQ(NormalizeDeviceName(host.c_str(), dev.deviceName), 0);
    EXPECT_EQ(GetDeviceType(&dev), -1);
    EXPECT_EQ(dev.deviceType, DEVTYPE_NONE);
    EXPECT_TRUE(log.contains("host name too long"));
    InitRecord(&dev);
    host = std::string(255, 'h') + ":80";
    ASSERT_EQ(NormalizeDeviceName(host.c_str(), dev.deviceName), 0);
    EXPECT_EQ(GetDeviceType(&dev), 0);
    EXPECT_EQ(dev.deviceType, DEVTYPE_NETWORK);
}

TEST(DeviceName, IsNumber) {
    // An empty string counts as a number, so a caller that needs at least one digit must test for
    // that itself, as for the missing port in myhost: above.
    EXPECT_EQ(IsNumber(""), 1);
    EXPECT_EQ(IsNumber("0123456789"), 1);
    EXPECT_EQ(IsNumber("12a"), 0);
    EXPECT_EQ(IsNumber("-1"), 0);
    EXPECT_EQ(IsNumber(" 1"), 0);
}

}  // namespace
