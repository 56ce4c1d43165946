// The configured port map's two texts: what each entry becomes, what is
// refused and why, and which source wins a number.
#include <gtest/gtest.h>

#include <string>

#include "core/port_config.h"
#include "platform/serial_port.h"

namespace icrw {
namespace {

std::string notes_of(const PortConfig& config) {
    std::string all;
    for (const std::string& note : config.notes) all += note + "\n";
    return all;
}

TEST(PortConfig, EnvironmentEntries) {
    PortConfig config;
    port_config_parse_environment(" 1=tcp://10.0.0.5:4001; 2 = /dev/ttyUSB0 ;;3=COM7;4=rfc2217://[fd00::5]:2217",
                                  config);
    ASSERT_EQ(config.ports.size(), 4u) << notes_of(config);
    EXPECT_EQ(config.ports[0].port_number, 1);
    EXPECT_EQ(config.ports[0].device, "tcp://10.0.0.5:4001");
    EXPECT_EQ(config.ports[1].device, "/dev/ttyUSB0");
    EXPECT_EQ(config.ports[2].device, serial_platform_device(7)) << "COMn is the platform's own device";
    EXPECT_EQ(config.ports[3].device, "rfc2217://[fd00::5]:2217");
    EXPECT_EQ(config.ports[0].source, "ICRW_PORTS");
}

TEST(PortConfig, RefusedEntriesSayWhyAndLeaveTheOthers) {
    struct Case {
        const char* entry;
        const char* why;
    };
    const Case cases[] = {
        {"0=/dev/ttyS0", "the COM number must be 1 to 256"},
        {"257=/dev/ttyS0", "the COM number must be 1 to 256"},
        {"x=/dev/ttyS0", "the COM number must be 1 to 256"},
        {"5=", "no device after '='"},
        {"5", "not NUMBER = DEVICE"},
        {"5=tcp://host", "not a device URL the library opens"},
        {"5=ftp://host:21", "not a device URL the library opens"},
    };
    for (const Case& c : cases) {
        PortConfig config;
        port_config_parse_environment(std::string(c.entry) + ";9=/dev/ttyUSB9", config);
        ASSERT_EQ(config.ports.size(), 1u) << c.entry;
        EXPECT_EQ(config.ports[0].port_number, 9) << c.entry;
        EXPECT_NE(notes_of(config).find(c.why), std::string::npos) << c.entry << "\n" << notes_of(config);
        EXPECT_NE(notes_of(config).find("ICRW_PORTS: refused"), std::string::npos) << c.entry;
    }
}

TEST(PortConfig, FileSectionsCommentsAndLines) {
    PortConfig config;
    port_config_parse_file("; the station's readers\r\n"
                           "# a comment too\n"
                           "stray = 1\n"
                           "[ports]\n"
                           "1 = tcp://127.0.0.1:4001\n"
                           "  2=/dev/ttyUSB0  \n"
                           "\n"
                           "[other]\n"
                           "3 = /dev/ttyUSB3\n"
                           "[PORTS]\n"
                           "4 = nonsense=here\n"
                           "300 = /dev/ttyUSB3\n",
                           "ports.conf", config);
    ASSERT_EQ(config.ports.size(), 3u) << notes_of(config);
    EXPECT_EQ(config.ports[0].device, "tcp://127.0.0.1:4001");
    EXPECT_EQ(config.ports[0].source, "ports.conf line 5");
    EXPECT_EQ(config.ports[1].device, "/dev/ttyUSB0");
    EXPECT_EQ(config.ports[2].device, "nonsense=here") << "a device is taken as written";
    const std::string notes = notes_of(config);
    EXPECT_NE(notes.find("ports.conf line 3: refused 'stray = 1': outside [ports]"), std::string::npos) << notes;
    EXPECT_NE(notes.find("ports.conf line 8: section '[other]' is not [ports]"), std::string::npos) << notes;
    EXPECT_NE(notes.find("ports.conf line 12: refused '300 = /dev/ttyUSB3'"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("line 9"), std::string::npos) << "a line of another section is not read at all\n" << notes;
}

// The environment is read first and keeps the numbers it names; within
// one source the first entry for a number is kept.
TEST(PortConfig, TheEnvironmentWinsAndTheFirstEntryWins) {
    PortConfig config;
    port_config_parse_environment("1=tcp://127.0.0.1:1;1=tcp://127.0.0.1:2", config);
    port_config_parse_file("[ports]\n1 = /dev/ttyUSB1\n2 = /dev/ttyUSB2\n", "icrw.ini", config);
    ASSERT_EQ(config.ports.size(), 2u) << notes_of(config);
    EXPECT_EQ(config.ports[0].device, "tcp://127.0.0.1:1");
    EXPECT_EQ(config.ports[1].device, "/dev/ttyUSB2");
    const std::string notes = notes_of(config);
    EXPECT_NE(notes.find("'1=tcp://127.0.0.1:2' not used: COM 1 is named by ICRW_PORTS already"), std::string::npos)
        << notes;
    EXPECT_NE(notes.find("icrw.ini line 2: '1 = /dev/ttyUSB1' not used: COM 1 is named by ICRW_PORTS already"),
              std::string::npos)
        << notes;
}

}  // namespace
}  // namespace icrw
