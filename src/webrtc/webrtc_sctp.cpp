// SCTP transports with the process-wide data-channel settings.
//
// libwebrtc builds its dcSCTP sockets with fixed options; its transport accepts a socket factory,
// and that factory is where our receive window goes in. This engine version predates the
// negotiated zero-checksum extension (no INIT parameter, no SDP attribute), so a peer cannot be
// told to leave checksums out. What it can do is the receiving half: skip the CRC32c check of
// incoming packets, which DTLS already authenticates, so nothing unauthenticated gets through.
//
// The send side is tuned too. A channel's buffered amount counts only what libwebrtc queues in
// front of the SCTP socket, not the socket's own send queue (2 MB by default), so with the
// default the first 2 MB of a burst read as "nothing buffered" and every back-pressure decision
// made on the buffered amount (frame skipping, tunnel pausing) comes 2 MB late. With a small
// socket queue the data waits where it is counted; on a local link throughput stayed the same
// (12 MiB in about 0.5 s either way) while the uncounted part fell from 2.3 MB to 0.5 MB.
#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_options.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <system_wrappers/include/clock.h>

#include "webrtc/webrtc_internal.h"

namespace tolvo::net::engine {

namespace {

constexpr std::size_t kSocketSendQueue = 256 * 1024;  // one largest message
constexpr std::size_t kSocketSendQueueLow = 128 * 1024;

class TunedSocketFactory : public dcsctp::DcSctpSocketFactory {
 public:
  explicit TunedSocketFactory(const RtcSettings& s)
      : receiveBuffer_(s.sctpReceiveBuffer), skipChecksum_(s.sctpZeroChecksum) {}

  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(
      absl::string_view logPrefix, dcsctp::DcSctpSocketCallbacks& callbacks,
      std::unique_ptr<dcsctp::PacketObserver> observer,
      const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions tuned = options;
    tuned.max_receiver_window_buffer_size = receiveBuffer_;
    tuned.disable_checksum_verification = skipChecksum_;
    tuned.max_send_buffer_size = kSocketSendQueue;
    tuned.total_buffered_amount_low_threshold = kSocketSendQueueLow;
    return DcSctpSocketFactory::Create(logPrefix, callbacks, std::move(observer), tuned);
  }

 private:
  std::size_t receiveBuffer_;
  bool skipChecksum_;
};

class SctpFactory : public webrtc::SctpTransportFactoryInterface {
 public:
  SctpFactory(rtc::Thread* network, const RtcSettings& s) : network_(network), settings_(s) {}

  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* transport) override {
    return std::make_unique<webrtc::DcSctpTransport>(
        network_, transport, webrtc::Clock::GetRealTimeClock(),
        std::make_unique<TunedSocketFactory>(settings_));
  }

 private:
  rtc::Thread* network_;
  RtcSettings settings_;
};

}  // namespace

std::unique_ptr<webrtc::SctpTransportFactoryInterface> makeSctpFactory(rtc::Thread* network,
                                                                       const RtcSettings& s) {
  return std::make_unique<SctpFactory>(network, s);
}

}  // namespace tolvo::net::engine
