// The real-device backend against keldo-devsim's simulator, in process: libimobiledevice and
// libusbmuxd talk to it over a private UNIX socket exactly as to usbmuxd and a device.
#include "platform/imobiledevice/ImobiledeviceBackend.h"

#include "device/AMDevice.h"
#include "device/AMService.h"
#include "platform/imobiledevice/ImobiledeviceStatus.h"
#include "platform/plist/PlistXml.h"
#include "support/LogCapture.h"
#include "platform/simulated/SimulatedFileSystem.h"
#include "tools/devsim/AfcSession.h"
#include "tools/devsim/DeviceKey.h"
#include "tools/devsim/DeviceSimulator.h"
#include "tools/devsim/DeviceStream.h"
#include "tools/devsim/DiagnosticsRelay.h"
#include "tools/devsim/HostIdentity.h"
#include "tools/devsim/PairRecordStore.h"
#include "tools/devsim/TlsStream.h"

#include <fcntl.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

namespace keldo {
namespace {

namespace fs = std::filesystem;

class RealBackendAgainstSimulator : public ::testing::Test {
protected:
    RealBackendAgainstSimulator() {
        char pattern[] = "/tmp/keldo-imd-XXXXXX";
        dir = mkdtemp(pattern);
        socket = dir + "/usbmuxd";
        pointAt(socket);
        backend = ImobiledeviceBackend::installNew();
    }
    ~RealBackendAgainstSimulator() override {
        if (subscription) (void)AMDeviceNotificationUnsubscribe(subscription);
        Backend::install(nullptr);
        backend.reset();
        simulator.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        unsetenv("USBMUXD_SOCKET_ADDRESS");
    }

    static void pointAt(const std::string& path) { setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path).c_str(), 1); }

    void startSimulator(ServiceRegistry services = {}) {
        simulator = std::make_unique<DeviceSimulator>(socket, std::move(services));
        ASSERT_TRUE(simulator->start()) << simulator->lastError();
    }
    static SimulatedDeviceInfo phone(const std::string& udid, const std::string& name, std::int32_t type = 1) {
        return SimulatedDeviceInfo::iPhone(udid, name, "7.1.2", type);
    }

    void subscribe() { ASSERT_EQ(AMDeviceNotificationSubscribe(record, 0, 0, &events, &subscription), 0); }
    static void record(am_device_notification_callback_info* info, void* events) {
        static_cast<std::vector<am_device_notification_callback_info>*>(events)->push_back(*info);
    }

    // Runs the main context until `done` holds, for at most five seconds.
    template <typename Condition>
    bool pumpUntil(Condition done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool waitForEvents(std::size_t count) { return pumpUntil([&] { return events.size() >= count; }); }
    void pumpFor(int milliseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        pumpUntil([&] { return std::chrono::steady_clock::now() > end; });
    }

    std::string dir;
    std::string socket;
    std::shared_ptr<ImobiledeviceBackend> backend;
    std::unique_ptr<DeviceSimulator> simulator;
    _am_device_notification* subscription = nullptr;
    std::vector<am_device_notification_callback_info> events;
    testing::LogCapture log;
};

TEST_F(RealBackendAgainstSimulator, AttachedDevicesReachTheLoopAndHandlesReadTheirIdentity) {
    startSimulator();
    ASSERT_NE(simulator->attach(phone("usb-1", "Ada's iPhone")), 0u);
    ASSERT_NE(simulator->attach(phone("net-1", "Bo's iPad", 2)), 0u);
    subscribe();
    ASSERT_TRUE(waitForEvents(2));
    ASSERT_EQ(events[0].msg, ADNCI_MSG_CONNECTED);
    ASSERT_EQ(events[1].msg, ADNCI_MSG_CONNECTED);

    std::map<std::string, std::shared_ptr<AMDevice>> handles;
    for (const auto& e : events) {
        std::optional<std::string> bust;
        auto handle = AMDevice::initWithDeviceOrBust(e.dev, bust);
        ASSERT_TRUE(handle) << bust.value_or("");
        handles[handle->udid().value_or("?")] = handle;
    }
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles["usb-1"]->deviceName(), "Ada's iPhone");
    EXPECT_EQ(handles["usb-1"]->interfaceType(), 1);
    EXPECT_EQ(handles["net-1"]->deviceName(), "Bo's iPad");  // over loopback TCP, past usbmuxd
    EXPECT_EQ(handles["net-1"]->interfaceType(), 2);
    EXPECT_EQ(handles["usb-1"]->productVersion(), "7.1.2");
    EXPECT_TRUE(handles["usb-1"]->isPair());
    EXPECT_EQ(handles["usb-1"]->serialNumber(), "SIMusb-1");  // bracketed read: connect, session, value
    EXPECT_FALSE(handles["usb-1"]->deviceValueForKey("NoSuchKey"));
    auto all = handles["usb-1"]->allDeviceValuesForDomain(std::nullopt);
    ASSERT_TRUE(all && all->isDictionary());
    EXPECT_EQ(textOf(PlistValue::make(*all->find("DeviceClass"))), "iPhone");

    // A later subscriber hears of the present devices too, never inline and one per dispatch.
    std::vector<am_device_notification_callback_info> late;
    _am_device_notification* second = nullptr;
    ASSERT_EQ(AMDeviceNotificationSubscribe(record, 0, 0, &late, &second), 0);
    EXPECT_TRUE(late.empty());
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(late.size(), 1u);
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(second), 0);
    pumpFor(200);  // nothing queued for it is delivered after it has gone
    EXPECT_EQ(late.size(), 1u);
}

TEST_F(RealBackendAgainstSimulator, DetachTellsTheSameReferenceAndTheDeviceIsThenUnreachable) {
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-2", "Cy's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    ASSERT_EQ(AMDeviceConnect(device), 0);
    ASSERT_EQ(AMDeviceStartSession(device), 0);

    ASSERT_TRUE(simulator->detach("usb-2"));
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events[1].msg, ADNCI_MSG_DISCONNECTED);
    EXPECT_EQ(events[1].dev, device);
    EXPECT_FALSE(AMDeviceCopyValue(device, nullptr, "DeviceName"));
    service_handle service = 0;
    EXPECT_NE(AMDeviceStartService(device, "com.apple.afc", &service, nullptr), 0);
    AMDeviceRelease(device);
    EXPECT_NE(AMDeviceConnect(device), 0);
}

// usbmuxd's own list names every device attached now, over USB and the network, without a
// subscription; with no daemon, or one that takes the request and never answers, the list fails
// (within its time-out) and names none.
TEST_F(RealBackendAgainstSimulator, ListsTheAttachedDevicesOrFailsWhenUsbmuxdGivesNoList) {
    auto timeouts = ImobiledeviceBackend::Timeouts{};
    timeouts.deviceList = std::chrono::milliseconds(200);
    backend->setTimeouts(timeouts);
    std::vector<AMDeviceListEntry> listed{{"stale", 1}};
    EXPECT_NE(AMDCreateDeviceList(listed), 0);
    EXPECT_TRUE(listed.empty());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    EXPECT_NE(AMDCreateDeviceList(listed), 0);
    ::close(silent);
    ::unlink(socket.c_str());

    startSimulator();
    ASSERT_NE(simulator->attach(phone("usb-1", "Ada's iPhone")), 0u);
    ASSERT_NE(simulator->attach(phone("net-1", "Bo's iPad", 2)), 0u);
    ASSERT_EQ(AMDCreateDeviceList(listed), 0);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(std::make_pair(listed[0].udid, listed[0].interfaceType), std::make_pair(std::string("usb-1"), 1));
    EXPECT_EQ(std::make_pair(listed[1].udid, listed[1].interfaceType), std::make_pair(std::string("net-1"), 2));
    EXPECT_FALSE(backend->followingUsbmuxd());
}

TEST_F(RealBackendAgainstSimulator, AnUnpairedDeviceConnectsButStartsNoSession) {
    startSimulator();
    subscribe();
    auto info = phone("usb-3", "Di's iPhone");
    info.pairedAnswer = 0;
    ASSERT_NE(0u, simulator->attach(info));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    EXPECT_EQ(AMDeviceIsPaired(device), 0);
    ASSERT_EQ(AMDeviceConnect(device), 0);
    EXPECT_NE(AMDeviceStartSession(device), 0);
    EXPECT_EQ(AMDeviceDisconnect(device), 0);
    AMDeviceRelease(device);
}

TEST_F(RealBackendAgainstSimulator, ASessionThatTheDeviceWouldRunInPlainTextIsRefused) {
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-20", "Cy's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    ASSERT_TRUE(simulator->setCleartextSessions("usb-20", true));
    ASSERT_EQ(AMDeviceConnect(device), 0);
    EXPECT_EQ(AMDeviceStartSession(device), ImobiledeviceStatus::backend(ImobiledeviceStatus::kNotEncrypted));
    EXPECT_NE(AMDeviceValidatePairing(device), 0);
    // Nothing that needs a session goes on in plain text: no service starts, no private value is read.
    service_handle service = 0;
    EXPECT_NE(AMDeviceStartService(device, "com.apple.afc", &service, nullptr), 0);
    EXPECT_EQ(service, 0u);
    EXPECT_FALSE(AMDeviceCopyValue(device, nullptr, "SerialNumber"));
    // The connection still reads public values, and a session starts once the device encrypts again.
    EXPECT_TRUE(AMDeviceCopyValue(device, nullptr, "UniqueDeviceID"));
    ASSERT_TRUE(simulator->setCleartextSessions("usb-20", false));
    EXPECT_EQ(AMDeviceStartSession(device), 0);
    EXPECT_EQ(AMDeviceStopSession(device), 0);
    EXPECT_EQ(AMDeviceDisconnect(device), 0);
    AMDeviceRelease(device);
}

// The library bounds the TLS it offers by the device's iOS version, which only its own lockdownd
// handshake reads: told nothing, it offered TLS 1.0 alone to every device.
TEST_F(RealBackendAgainstSimulator, SessionsAndServicesOfferTheTlsOfTheDevicesVersion) {
    auto negotiated = std::make_shared<std::string>();
    ServiceRegistry services;
    services.add("com.keldo.tls-version", [negotiated](DeviceStream& stream, const SimulatedDeviceInfo&) {
        if (auto* tls = dynamic_cast<TlsStream*>(&stream)) *negotiated = tls->version();
        char byte;
        (void)stream.writeAll("v", 1);
        (void)stream.readExactly(&byte, 1);
    }, true);
    startSimulator(services);
    subscribe();
    ASSERT_NE(0u, simulator->attach(SimulatedDeviceInfo::iPhone("usb-16", "Hal's iPhone", "16.0")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    ASSERT_EQ(AMDeviceConnect(device), 0);
    ASSERT_EQ(AMDeviceStartSession(device), 0);
    service_handle service = 0;
    ASSERT_EQ(AMDeviceSecureStartService(device, "com.keldo.tls-version", nullptr, &service), 0);
    char byte = 0;
    ASSERT_EQ(AMDServiceConnectionReceive(service, &byte, 1), 1);
    EXPECT_EQ(*negotiated, "TLSv1.3");
    EXPECT_EQ(AMDServiceConnectionInvalidate(service), 0);
    EXPECT_EQ(AMDeviceStopSession(device), 0);
    EXPECT_EQ(AMDeviceDisconnect(device), 0);
    AMDeviceRelease(device);
}

TEST_F(RealBackendAgainstSimulator, AStartedServiceIsASocketInTheHandleAndUnknownServicesFail) {
    ServiceRegistry services;
    services.add("com.keldo.echo", [](DeviceStream& stream, const SimulatedDeviceInfo&) {
        char buffer[64];
        for (std::size_t n; (n = stream.readSome(buffer, sizeof(buffer))) > 0;) (void)stream.writeAll(buffer, n);
    });
    startSimulator(services);
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-4", "Ed's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    ASSERT_EQ(AMDeviceConnect(device), 0);
    ASSERT_EQ(AMDeviceStartSession(device), 0);

    service_handle unknown = 0;
    const std::int32_t refused = AMDeviceStartService(device, "com.apple.nosuchservice", &unknown, nullptr);
    EXPECT_EQ(refused, ImobiledeviceStatus::fromLockdown(-27));  // LOCKDOWN_E_INVALID_SERVICE
    EXPECT_EQ(unknown, 0u);

    service_handle echo = 0;
    ASSERT_EQ(AMDeviceStartService(device, "com.keldo.echo", &echo, nullptr), 0);
    EXPECT_EQ(0, AMDeviceStopSession(device));
    EXPECT_EQ(0, AMDeviceDisconnect(device));
    // The service outlives the session and the connection; its socket is the low 32 bits.
    const int fd = static_cast<int>(static_cast<std::uint32_t>(echo));
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char reply[4] = {};
    ASSERT_EQ(::recv(fd, reply, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(reply, 4), "ping");
    // Closed, the handle refers to nothing, also once its socket number is reused; a message in
    // flight on a duplicate of the socket (as each message has) finds its connection ended.
    EXPECT_EQ(AMDServiceConnectionGetSocket(echo), fd);
    const int inFlight = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    EXPECT_EQ(AMDServiceConnectionInvalidate(echo), 0);
    EXPECT_EQ(::recv(inFlight, reply, 1, MSG_DONTWAIT), 0);
    ::close(inFlight);
    EXPECT_EQ(AMDServiceConnectionGetSocket(echo), -1);
    EXPECT_NE(AMDServiceConnectionInvalidate(echo), 0);
    AMDeviceRelease(device);
}

// A device's handle, made as the monitor makes it, left connected and in a session.
std::shared_ptr<AMDevice> openHandle(am_device device) {
    std::optional<std::string> bust;
    auto handle = AMDevice::initWithDeviceOrBust(device, bust);
    EXPECT_TRUE(handle) << bust.value_or("");
    if (handle) {
        EXPECT_TRUE(handle->deviceConnect() && handle->startSession()) << handle->lasterror().value_or("");
    }
    return handle;
}

// Replaces the host's record of the udid in usbmuxd, as another client could.
void saveRecord(const std::string& udid, const PlistValue::Dictionary& record) {
    auto xml = PlistXml::toXml(PlistValue(record));
    ASSERT_TRUE(xml);
    ASSERT_EQ(usbmuxd_save_pair_record(udid.c_str(), xml->data(), static_cast<std::uint32_t>(xml->size())), 0);
}

TEST_F(RealBackendAgainstSimulator, AServiceInTlsTalksThroughItsOwnConnectionAndGivesNoSocket) {
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-10", "Jo's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    auto handle = openHandle(events[0].dev);
    ASSERT_TRUE(handle);
    auto relay = AMService::serviceWithNameOnDevice(DiagnosticsRelay::kName, handle);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(handle->stopSession() && handle->deviceDisconnect());
    // Its socket carries ciphertext: the handle holds none, and none is given for it.
    EXPECT_EQ(static_cast<std::uint32_t>(relay->service()), 0xFFFFFFFFu);
    EXPECT_EQ(AMDServiceConnectionGetSocket(relay->service()), -1);

    // A request larger than one piece of the library's, and its answer.
    PlistValue::Array keys{"ProductType", "DeviceName", std::string(600 * 1024, 'k')};
    auto reply = relay->sendRequestAndWaitForSingleReply(
        PlistValue(PlistValue::Dictionary{{"Request", "MobileGestalt"}, {"MobileGestaltKeys", keys}}));
    ASSERT_TRUE(reply) << relay->lastError().value_or("");
    const PlistValue* gestalt = reply->find("Diagnostics") ? reply->find("Diagnostics")->find("MobileGestalt") : nullptr;
    ASSERT_TRUE(gestalt);
    EXPECT_EQ(textOf(PlistValue::make(*gestalt->find("DeviceName"))), "Jo's iPhone");
    EXPECT_EQ(textOf(PlistValue::make(*gestalt->find("ProductType"))), "iPhone4,1");

    auto goodbye = relay->sendRequestAndWaitForSingleReply(PlistValue(PlistValue::Dictionary{{"Request", "Goodbye"}}));
    ASSERT_TRUE(goodbye);
    EXPECT_EQ(textOf(PlistValue::make(*goodbye->find("Status"))), "Success");
    // The service has ended the stream: the end is told as such, and nothing waits for it.
    EXPECT_FALSE(relay->readXMLReply());
    EXPECT_EQ(relay->lastError(), "Can't receive reply size");
    relay->close();
    EXPECT_FALSE(AMDServiceConnectionGetSecureIOContext(relay->service()));
}

TEST_F(RealBackendAgainstSimulator, AServiceWhoseTlsHandshakeFailsIsNotStartedAndOneRefusedAnswersNothing) {
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-11", "Kit's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    auto handle = openHandle(events[0].dev);
    ASSERT_TRUE(handle);
    // Without the host's keys no handshake can be made, where the library would carry on in
    // plain text: the start fails.
    auto record = PairRecordStore::parse(*simulator->pairRecord("usb-11"));
    ASSERT_TRUE(record && record->dictionary());
    ASSERT_EQ(usbmuxd_delete_pair_record("usb-11"), 0);
    service_handle service = 0;
    EXPECT_NE(AMDeviceStartService(events[0].dev, DiagnosticsRelay::kName, &service, nullptr), 0);
    EXPECT_EQ(service, 0u);

    // With another host's sound keys the device refuses the certificate shown, once the handshake
    // is through, and ends the connection: the first request has no answer.
    std::string error;
    auto otherHost = HostIdentity::generate(error);
    auto otherDevice = DeviceKey::generate(error);
    ASSERT_TRUE(otherHost && otherDevice) << error;
    auto foreign = otherHost->pairRecord(*otherDevice, "OTHER-HOST", "OTHER-BUID", "00:00:00:00:00:01");
    ASSERT_TRUE(foreign);
    auto mixed = *record->dictionary();
    for (const char* key : {"RootCertificate", "RootPrivateKey", "HostCertificate", "HostPrivateKey"})
        mixed[key] = foreign->at(key);
    saveRecord("usb-11", mixed);
    auto relay = AMService::serviceWithNameOnDevice(DiagnosticsRelay::kName, handle);
    if (relay) {
        EXPECT_FALSE(relay->sendRequestAndWaitForSingleReply(
            PlistValue(PlistValue::Dictionary{{"Request", "MobileGestalt"}, {"MobileGestaltKeys", PlistValue::Array{"DeviceName"}}})));
    }

    // A plain service still starts in that same session.
    ASSERT_EQ(AMDeviceStartService(events[0].dev, "com.apple.afc", &service, nullptr), 0);
    EXPECT_GE(AMDServiceConnectionGetSocket(service), 0);
    EXPECT_EQ(AMDServiceConnectionInvalidate(service), 0);
}

TEST_F(RealBackendAgainstSimulator, PairingWaitsForTheUsersTrustAndThePairedEventFollows) {
    startSimulator();
    subscribe();
    auto info = phone("usb-12", "Lu's iPhone");
    info.pairedAnswer = 0;
    ASSERT_NE(0u, simulator->attach(info));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    ASSERT_EQ(AMDeviceConnect(device), 0);
    EXPECT_EQ(AMDevicePair(device), kAMDPairingDialogResponsePendingError);
    ASSERT_TRUE(simulator->setLocked("usb-12", true));
    EXPECT_EQ(AMDevicePair(device), kAMDPasswordProtectedError);
    ASSERT_TRUE(simulator->setLocked("usb-12", false));
    ASSERT_TRUE(simulator->answerTrustPrompt("usb-12", false));
    EXPECT_EQ(AMDevicePair(device), kAMDUserDeniedPairingError);
    EXPECT_EQ(AMDeviceIsPaired(device), 0);
    EXPECT_EQ(events.size(), 1u);

    ASSERT_TRUE(simulator->answerTrustPrompt("usb-12", true));
    ASSERT_EQ(AMDevicePair(device), 0);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events[1].msg, ADNCI_MSG_UNKNOWN);
    EXPECT_EQ(events[1].dev, device);
    EXPECT_EQ(AMDeviceIsPaired(device), 1);
    EXPECT_EQ(AMDeviceValidatePairing(device), 0);
    ASSERT_EQ(AMDeviceStartSession(device), 0);
    EXPECT_EQ(AMDeviceValidatePairing(device), 0);
    ASSERT_EQ(AMDeviceStopSession(device), 0);

    ASSERT_EQ(AMDeviceUnpair(device), 0);
    EXPECT_EQ(AMDeviceIsPaired(device), 0);
    const std::int32_t notPaired = ImobiledeviceStatus::backend(ImobiledeviceStatus::kNotPaired);
    EXPECT_EQ(AMDeviceValidatePairing(device), notPaired);
    EXPECT_EQ(AMDeviceUnpair(device), notPaired);
    EXPECT_EQ(AMDeviceDisconnect(device), 0);
    AMDeviceRelease(device);
}

TEST_F(RealBackendAgainstSimulator, ARecordTheDeviceNoLongerHonoursIsUndoneAndReadsGoOn) {
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-13", "Mo's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    auto record = PairRecordStore::parse(*simulator->pairRecord("usb-13"));
    ASSERT_TRUE(record && record->dictionary());
    ASSERT_EQ(AMDeviceConnect(device), 0);

    // Keys that no TLS can be made with: the session fails, and the connection stays of use.
    auto broken = *record->dictionary();
    const std::string junk = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    broken["RootPrivateKey"] = PlistValue::Data(junk.begin(), junk.end());
    saveRecord("usb-13", broken);
    EXPECT_NE(AMDeviceStartSession(device), 0);
    EXPECT_EQ(textOf(AMDeviceCopyValue(device, nullptr, "DeviceName")), "Mo's iPhone");

    // The device forgets this computer (another client unpairs it), but the record comes back:
    // unpairing finishes the job instead of leaving a record that no session accepts.
    saveRecord("usb-13", *record->dictionary());
    ASSERT_EQ(AMDeviceUnpair(device), 0);
    saveRecord("usb-13", *record->dictionary());
    EXPECT_EQ(AMDeviceIsPaired(device), 1);
    EXPECT_NE(AMDeviceValidatePairing(device), 0);
    EXPECT_EQ(AMDeviceUnpair(device), 0);
    EXPECT_EQ(AMDeviceIsPaired(device), 0);
    EXPECT_EQ(AMDeviceDisconnect(device), 0);
    AMDeviceRelease(device);
}

TEST_F(RealBackendAgainstSimulator, ConcurrentFirstAndLastSubscriptionsLeaveUsbmuxdFollowedWhileOneIsThere) {
    startSimulator();
    // Two threads take the first and the last subscription in turns; whichever runs first, usbmuxd
    // ends up followed exactly while a subscription is there. (Within the churn usbmuxd itself may
    // refuse a connection, its queue of new ones full on a slow machine: the watch then asks again,
    // so only the end is certain.)
    constexpr int kRounds = 100;
    auto churn = [&](bool keepLast) -> _am_device_notification* {
        auto ignore = [](am_device_notification_callback_info*, void*) {};
        for (int i = 0; i < kRounds; ++i) {
            _am_device_notification* s = nullptr;
            if (AMDeviceNotificationSubscribe(ignore, 0, 0, nullptr, &s) != 0) {
                ADD_FAILURE() << "subscribe failed";
                return nullptr;
            }
            if (keepLast && i == kRounds - 1) return s;
            EXPECT_EQ(AMDeviceNotificationUnsubscribe(s), 0);
        }
        return nullptr;
    };
    _am_device_notification* kept = nullptr;
    std::thread other([&] { kept = churn(true); });
    churn(false);
    other.join();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(pumpUntil([&] { return backend->followingUsbmuxd(); }));
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(kept), 0);
    EXPECT_FALSE(backend->followingUsbmuxd());

    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-21", "Vi's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events[0].msg, ADNCI_MSG_CONNECTED);
    AMDeviceRelease(events[0].dev);
}

TEST_F(RealBackendAgainstSimulator, WaitsForUsbmuxdAndLivesThroughItsRestart) {
    subscribe();  // no usbmuxd yet: the backend waits for its socket, without polling
    pumpFor(200);
    EXPECT_TRUE(events.empty());
    startSimulator();
    ASSERT_NE(0u, simulator->attach(phone("usb-5", "Flo's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device before = events[0].dev;

    simulator->stop();  // the socket goes: the device is gone
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events[1].msg, ADNCI_MSG_DISCONNECTED);
    EXPECT_EQ(events[1].dev, before);

    ASSERT_TRUE(simulator->start());
    ASSERT_NE(0u, simulator->attach(phone("usb-5", "Flo's iPhone")));
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(events[2].msg, ADNCI_MSG_CONNECTED);
    EXPECT_NE(events[2].dev, before);
    std::optional<std::string> bust;
    auto handle = AMDevice::initWithDeviceOrBust(events[2].dev, bust);
    ASSERT_TRUE(handle) << bust.value_or("");
    EXPECT_EQ(handle->deviceName(), "Flo's iPhone");
    AMDeviceRelease(before);
}

// Relays connections to the simulator and cuts each one after `limit` bytes from it. While
// `frozen`, it still takes what the client sends but passes on nothing the device answers: a
// device that has stopped answering.
class CuttingProxy {
public:
    CuttingProxy(const std::string& path, std::string target) : target_(std::move(target)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 16);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~CuttingProxy() {
        frozen = false;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : relays_) t.join();
        ::close(listener_);
    }
    std::atomic<std::size_t> limit{0};
    std::atomic<bool> frozen{false};

private:
    void acceptLoop() {
        for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0;) {
            relays_.emplace_back([this, client] { relay(client, limit.load()); });
        }
    }
    void relay(int client, std::size_t budget) {
        const int upstream = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", target_.c_str());
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            char buffer[4096];
            while (::poll(fds, 2, 5000) > 0 || frozen) {
                if (fds[0].revents) {
                    const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                    if (n <= 0 || ::send(upstream, buffer, n, MSG_NOSIGNAL) != n) break;
                }
                if (fds[1].revents && frozen) {
                    if (::recv(upstream, buffer, sizeof(buffer), 0) <= 0) break;
                } else if (fds[1].revents) {
                    ssize_t n = ::recv(upstream, buffer, std::min(sizeof(buffer), budget), 0);
                    if (n <= 0 || ::send(client, buffer, n, MSG_NOSIGNAL) != n) break;
                    budget -= static_cast<std::size_t>(n);
                    if (budget == 0) break;
                }
            }
        }
        ::close(upstream);
        ::close(client);
    }

    std::string target_;
    int listener_ = -1;
    std::thread thread_;
    std::vector<std::thread> relays_;
};

// Connects to the device, starts the named service and opens AFC on it, all through `proxy` (a
// relay in front of the simulator's socket, to be frozen by the caller); later clients go to the
// simulator itself. None on failure.
afc_connection openAfcThrough(CuttingProxy& proxy, const std::string& relay, const std::string& socket,
                              am_device device, const char* name, service_handle* service) {
    proxy.limit = std::numeric_limits<std::size_t>::max();
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + relay).c_str(), 1);
    afc_connection afc = nullptr;
    const bool opened = AMDeviceConnect(device) == 0 && AMDeviceStartSession(device) == 0 &&
                        AMDeviceStartService(device, name, service, nullptr) == 0 && AFCConnectionOpen(*service, 0, &afc) == 0;
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
    EXPECT_TRUE(opened);
    return opened ? afc : nullptr;
}

TEST_F(RealBackendAgainstSimulator, SurvivesUsbmuxdAndLockdowndClosingAtAnyByte) {
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-6", "Gus's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    {
        // libusbmuxd reads the address on every connect: what follows goes through the proxy.
        CuttingProxy proxy(dir + "/proxy", socket);
        pointAt(dir + "/proxy");
        std::set<bool> outcomes;
        for (std::size_t cut = 0; cut < 1600; cut += 7) {
            proxy.limit = cut;
            const bool connected = AMDeviceConnect(device) == 0;
            const bool read = connected && AMDeviceStartSession(device) == 0 && AMDeviceCopyValue(device, nullptr, "DeviceName");
            if (connected) {
                (void)AMDeviceStopSession(device);
                (void)AMDeviceDisconnect(device);
            }
            outcomes.insert(read);
        }
        EXPECT_EQ(outcomes.count(false), 1u);  // cut short: a failure, not a crash or a hang
        pointAt(socket);
    }
    ASSERT_EQ(AMDeviceConnect(device), 0);
    ASSERT_EQ(AMDeviceStartSession(device), 0);
    EXPECT_EQ(textOf(AMDeviceCopyValue(device, nullptr, "DeviceName")), "Gus's iPhone");
    AMDeviceRelease(device);
}

TEST_F(RealBackendAgainstSimulator, AStaleHandleNeverReachesTheRecordThatTookItsPlace) {
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-7", "Hal's iPhone")));
    simulator->fileSystem("usb-7").addFile("/Books/a.txt", "a");
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    ASSERT_EQ(AMDeviceConnect(device), 0);
    ASSERT_EQ(AMDeviceStartSession(device), 0);
    auto openAfc = [&] {
        service_handle service = 0;
        afc_connection afc = nullptr;
        EXPECT_EQ(AMDeviceStartService(device, "com.apple.afc", &service, nullptr), 0);
        EXPECT_EQ(AFCConnectionOpen(service, 0, &afc), 0);
        return afc;
    };
    const std::int32_t refused = ImobiledeviceStatus::backend(ImobiledeviceStatus::kNoSuchObject);

    // Each kind of handle, closed and followed by a new one of the same kind: the old one finds
    // nothing, and the new one is untouched by the attempt.
    const afc_connection closed = openAfc();
    ASSERT_EQ(AFCConnectionClose(closed), 0);
    const afc_connection afc = openAfc();
    afc_directory directory = nullptr;
    EXPECT_EQ(AFCDirectoryOpen(closed, "/", &directory), refused);
    EXPECT_EQ(AFCConnectionClose(closed), refused);

    afc_dictionary oldInfo = nullptr, info = nullptr;
    ASSERT_EQ(AFCFileInfoOpen(afc, "/Books/a.txt", &oldInfo), 0);
    ASSERT_EQ(AFCKeyValueClose(oldInfo), 0);
    ASSERT_EQ(AFCFileInfoOpen(afc, "/Books/a.txt", &info), 0);
    const char* key = nullptr;
    const char* value = nullptr;
    EXPECT_EQ(AFCKeyValueRead(oldInfo, &key, &value), refused);
    EXPECT_EQ(AFCKeyValueClose(oldInfo), refused);
    ASSERT_EQ(AFCKeyValueRead(info, &key, &value), 0);
    EXPECT_NE(key, nullptr);
    EXPECT_EQ(AFCKeyValueClose(info), 0);

    afc_directory oldListing = nullptr, listing = nullptr;
    ASSERT_EQ(AFCDirectoryOpen(afc, "/Books", &oldListing), 0);
    ASSERT_EQ(AFCDirectoryClose(afc, oldListing), 0);
    ASSERT_EQ(AFCDirectoryOpen(afc, "/Books", &listing), 0);
    char* name = nullptr;
    EXPECT_EQ(AFCDirectoryRead(afc, oldListing, &name), refused);
    std::set<std::string> names;
    while (AFCDirectoryRead(afc, listing, &name) == 0 && name) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt"}));
    EXPECT_EQ(AFCDirectoryClose(afc, listing), 0);

    // Handles of one kind are no handles of another, and made-up ones find nothing.
    EXPECT_EQ(AFCDirectoryOpen(reinterpret_cast<afc_connection>(device), "/", &directory), refused);
    EXPECT_EQ(AFCKeyValueRead(reinterpret_cast<afc_dictionary>(afc), &key, &value), refused);
    EXPECT_NE(AMDeviceConnect(reinterpret_cast<am_device>(afc)), 0);
    EXPECT_NE(AMDeviceConnect(reinterpret_cast<am_device>(std::uintptr_t{0x1234})), 0);

    _am_device_notification* first = nullptr;
    _am_device_notification* second = nullptr;
    std::vector<am_device_notification_callback_info> heard;
    ASSERT_EQ(AMDeviceNotificationSubscribe(record, 0, 0, &heard, &first), 0);
    ASSERT_EQ(AMDeviceNotificationUnsubscribe(first), 0);
    ASSERT_EQ(AMDeviceNotificationSubscribe(record, 0, 0, &heard, &second), 0);
    EXPECT_NE(AMDeviceNotificationUnsubscribe(first), 0);
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(second), 0);
    while (g_main_context_iteration(nullptr, FALSE)) {}

    EXPECT_EQ(AFCConnectionClose(afc), 0);
    AMDeviceRelease(device);
}

TEST_F(RealBackendAgainstSimulator, ADetachedDeviceIsForgottenOnceReleasedAndItsServicesWithIt) {
    startSimulator();
    subscribe();
    // Many attaches of one device: each leaves nothing behind once its reference is given back.
    for (int cycle = 0; cycle < 50; ++cycle) {
        ASSERT_NE(0u, simulator->attach(phone("usb-8", "Ivy's iPhone")));
        ASSERT_TRUE(waitForEvents(events.size() + 1));
        ASSERT_TRUE(simulator->detach("usb-8"));
        ASSERT_TRUE(waitForEvents(events.size() + 1));
        AMDeviceRelease(events[events.size() - 2].dev);
    }
    EXPECT_EQ(backend->recordCount(), 0u);
    const am_device forgotten = events[0].dev;
    EXPECT_EQ(AMDeviceConnect(forgotten), ImobiledeviceStatus::backend(ImobiledeviceStatus::kNoSuchDevice));
    AMDeviceRelease(forgotten);  // a second release of a forgotten reference does nothing

    // A service started before the detach and never claimed is closed with it, even while the
    // reference is still held: its handle finds nothing.
    ASSERT_NE(0u, simulator->attach(phone("usb-8", "Ivy's iPhone")));
    ASSERT_TRUE(waitForEvents(events.size() + 1));
    const am_device device = events.back().dev;
    ASSERT_EQ(AMDeviceConnect(device), 0);
    ASSERT_EQ(AMDeviceStartSession(device), 0);
    service_handle unclaimed = 0, claimed = 0;
    ASSERT_EQ(AMDeviceStartService(device, "com.apple.afc", &unclaimed, nullptr), 0);
    ASSERT_EQ(AMDeviceStartService(device, "com.apple.afc", &claimed, nullptr), 0);
    afc_connection afc = nullptr;
    ASSERT_EQ(AFCConnectionOpen(claimed, 0, &afc), 0);
    EXPECT_EQ(AMDServiceConnectionGetSocket(claimed), static_cast<std::int32_t>(static_cast<std::uint32_t>(claimed)));
    ASSERT_TRUE(simulator->detach("usb-8"));
    ASSERT_TRUE(waitForEvents(events.size() + 1));
    EXPECT_EQ(AMDServiceConnectionGetSocket(unclaimed), -1);
    EXPECT_EQ(AMDServiceConnectionGetSocket(claimed), -1);
    afc_connection late = nullptr;
    EXPECT_EQ(AFCConnectionOpen(unclaimed, 0, &late), ImobiledeviceStatus::backend(ImobiledeviceStatus::kNoSuchObject));
    // The open AFC connection refuses at once: nothing is sent to a device that has gone.
    afc_directory directory = nullptr;
    EXPECT_EQ(AFCDirectoryOpen(afc, "/", &directory), ImobiledeviceStatus::backend(ImobiledeviceStatus::kNoSuchDevice));
    EXPECT_EQ(AFCConnectionClose(afc), 0);
    AMDeviceRelease(device);
    EXPECT_EQ(backend->recordCount(), 0u);
}

TEST_F(RealBackendAgainstSimulator, ADeviceThatStopsAnsweringFailsWithinItsTimeOutAndOthersStayUsable) {
    ImobiledeviceBackend::Timeouts timeouts;
    timeouts.lockdown = std::chrono::milliseconds(300);
    timeouts.afcUsb = std::chrono::milliseconds(300);
    backend->setTimeouts(timeouts);
    startSimulator();
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-9", "Jo's iPhone")));
    ASSERT_NE(0u, simulator->attach(phone("usb-10", "Kim's iPhone")));
    ASSERT_TRUE(waitForEvents(2));
    const am_device stuck = events[0].dev;
    const am_device other = events[1].dev;

    // The stuck device's connections go through a relay that is then frozen.
    CuttingProxy proxy(dir + "/proxy", socket);
    service_handle service = 0;
    afc_connection afc = openAfcThrough(proxy, dir + "/proxy", socket, stuck, "com.apple.afc", &service);
    ASSERT_TRUE(afc);
    proxy.frozen = true;

    using Clock = std::chrono::steady_clock;
    const std::int32_t timedOut = ImobiledeviceStatus::backend(ImobiledeviceStatus::kTimedOut);
    std::atomic<std::int32_t> listed{0};
    std::atomic<long long> listingMs{0};
    std::thread listing([&] {
        const auto begin = Clock::now();
        afc_directory directory = nullptr;
        listed = AFCDirectoryOpen(afc, "/", &directory);
        listingMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    });
    // Meanwhile the other device answers as ever.
    ASSERT_EQ(AMDeviceConnect(other), 0);
    ASSERT_EQ(AMDeviceStartSession(other), 0);
    EXPECT_EQ(textOf(AMDeviceCopyValue(other, nullptr, "DeviceName")), "Kim's iPhone");
    listing.join();
    EXPECT_EQ(listed, timedOut);
    EXPECT_LT(listingMs, 3000);
    afc_directory directory = nullptr;
    EXPECT_NE(AFCDirectoryOpen(afc, "/", &directory), 0);  // the cut connection stays refused, at once

    const auto begin = Clock::now();
    EXPECT_FALSE(AMDeviceCopyValue(stuck, nullptr, "DeviceName"));
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr("lockdownd of usb-9 did not answer within 300 ms")));
    EXPECT_EQ(AMDeviceStartSession(stuck), ImobiledeviceStatus::backend(ImobiledeviceStatus::kNotConnected));

    // Once it answers again, a new connection reaches it.
    ASSERT_EQ(AMDeviceConnect(stuck), 0);
    ASSERT_EQ(AMDeviceStartSession(stuck), 0);
    EXPECT_EQ(textOf(AMDeviceCopyValue(stuck, nullptr, "DeviceName")), "Jo's iPhone");
    EXPECT_EQ(AFCConnectionClose(afc), 0);
    AMDeviceRelease(stuck);
    AMDeviceRelease(other);
}

TEST_F(RealBackendAgainstSimulator, AnAfcConnectionInTlsAndItsServiceHandleTakeTurnsOnTheirOneConnection) {
    ImobiledeviceBackend::Timeouts timeouts;
    timeouts.afcUsb = std::chrono::milliseconds(1500);
    backend->setTimeouts(timeouts);
    auto files = std::make_shared<SimulatedFileSystem>();
    ServiceRegistry services;
    services.add("com.keldo.afc-in-tls", [files](DeviceStream& stream, const SimulatedDeviceInfo&) {
        AfcSession(files).serve(stream);
    }, true);
    startSimulator(services);
    subscribe();
    ASSERT_NE(0u, simulator->attach(phone("usb-22", "Al's iPhone")));
    ASSERT_TRUE(waitForEvents(1));
    const am_device device = events[0].dev;
    CuttingProxy proxy(dir + "/proxy", socket);
    service_handle service = 0;
    afc_connection afc = openAfcThrough(proxy, dir + "/proxy", socket, device, "com.keldo.afc-in-tls", &service);
    ASSERT_TRUE(afc);
    proxy.frozen = true;

    // A send through the service's handle while an AFC round trip is unanswered waits for it to
    // end (cut at its time-out) instead of writing into the same TLS state at once.
    std::atomic<bool> afcStarted{false};
    std::thread asking([&] {
        afc_dictionary info = nullptr;
        afcStarted = true;
        EXPECT_EQ(AFCDeviceInfoOpen(afc, &info), ImobiledeviceStatus::backend(ImobiledeviceStatus::kTimedOut));
    });
    while (!afcStarted) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(AMDServiceConnectionSend(service, "x", 1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(800));
    asking.join();
    EXPECT_EQ(AFCConnectionClose(afc), 0);
    AMDeviceRelease(device);
}

// keldo-devsim as its own process, so that it can be killed as a daemon is.
class DevsimProcess {
public:
    DevsimProcess(const std::string& socket, const std::string& device) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execl(KELDO_DEVSIM_PATH, KELDO_DEVSIM_PATH, "--socket", socket.c_str(), "--attach", device.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~DevsimProcess() { kill(SIGTERM); }
    void kill(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(RealBackendAgainstSimulator, ADaemonKilledWithItsSocketLeftBehindIsLetGoUntilANewOneTakesThePath) {
    auto daemon = std::make_unique<DevsimProcess>(socket, "usb-11 usb 9.1 Lu's iPhone");
    subscribe();
    ASSERT_TRUE(waitForEvents(1));
    ASSERT_TRUE(pumpUntil([&] { return backend->followingUsbmuxd(); }));

    daemon->kill(SIGKILL);
    ASSERT_TRUE(fs::exists(socket));  // left behind
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events[1].msg, ADNCI_MSG_DISCONNECTED);
    // No retrying against a file that refuses: the library lets go, and nothing wakes.
    EXPECT_TRUE(pumpUntil([&] { return !backend->followingUsbmuxd(); }));
    pumpFor(300);
    EXPECT_FALSE(backend->followingUsbmuxd());
    EXPECT_EQ(events.size(), 2u);

    daemon = std::make_unique<DevsimProcess>(socket, "usb-11 usb 9.1 Lu's iPhone");
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(events[2].msg, ADNCI_MSG_CONNECTED);
    std::optional<std::string> bust;
    auto handle = AMDevice::initWithDeviceOrBust(events[2].dev, bust);
    ASSERT_TRUE(handle) << bust.value_or("");
    EXPECT_EQ(handle->deviceName(), "Lu's iPhone");
    AMDeviceRelease(events[0].dev);
}

TEST_F(RealBackendAgainstSimulator, ADaemonTooBusyToTakeAConnectionIsAskedAgainUntilItDoes) {
    // A daemon whose queue of connections not yet taken is full refuses more at once, just as a
    // dead one does; but it is there, and its socket file never changes to say so.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    const int daemon = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(daemon, where, sizeof address), 0);
    ASSERT_EQ(::listen(daemon, 0), 0);
    std::vector<int> queued;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(fd, where, sizeof address) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    subscribe();
    pumpFor(300);
    EXPECT_FALSE(backend->followingUsbmuxd());

    // It takes its connections again.
    std::atomic<bool> done{false};
    std::thread taking([&] {
        while (!done) {
            pollfd ready{daemon, POLLIN, 0};
            if (::poll(&ready, 1, 50) == 1) ::close(::accept(daemon, nullptr, nullptr));
        }
    });
    EXPECT_TRUE(pumpUntil([&] { return backend->followingUsbmuxd(); }));
    done = true;
    taking.join();
    for (const int fd : queued) ::close(fd);
    ::close(daemon);
}

TEST(ImobiledeviceStatusMapping, KeepsSuccessAndDeviceAfcCodesAndNoTwoSourcesCollide) {
    using S = ImobiledeviceStatus;
    EXPECT_EQ(S::fromIdevice(0), 0);
    EXPECT_EQ(S::fromAfc(0), 0);
    EXPECT_EQ(S::fromAfc(4), 4);  // "not a directory" stays what callers know
    std::set<std::int32_t> seen;
    std::size_t made = 0;
    for (int code = 1; code <= 256; ++code) {
        for (auto status : {S::fromIdevice(-code), S::fromLockdown(-code), S::fromService(-code), S::fromUsbmuxd(-code),
                            S::fromAfc(code + 29), S::backend(code)}) {
            EXPECT_NE(status, 0);
            EXPECT_TRUE(status < 0 || status > S::kLastDeviceAfcCode);
            seen.insert(status);
            ++made;
        }
    }
    EXPECT_EQ(seen.size(), made);
}

} // namespace
} // namespace keldo
