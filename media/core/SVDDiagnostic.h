#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The daemon's report of its whole state: the root and each sub-server fill their section, in
// descriptions (objects are described when collected, so the record holds no live object).
// Secrets never enter it: descriptions name clients, devices and routes, not keys or tokens.
struct SVDDiagnostic {
    std::chrono::system_clock::time_point dateCreated = std::chrono::system_clock::now();
    // Root.
    std::vector<std::string> activeClients;  // debug form
    std::vector<std::string> runAssertions;
    std::optional<std::string> currentAppActivity;
    std::optional<std::string> localNowPlayingClient;
    std::optional<std::string> systemMediaClient;
    std::optional<std::string> frontmostClient;
    std::optional<std::string> daemonClient;
    // Now-playing server.
    uint32_t nowPlayingPlaybackState = 0;    // kept, never printed
    std::vector<std::string> originClients;  // debug form
    std::optional<std::string> activeOrigin;
    // Remote-control server.
    std::optional<std::string> enqueuedCommands;
    std::vector<std::string> remoteControlContexts;
    // Browsable-content server.
    std::vector<std::string> queuedInitiatePlaybackMessages;
    // External-device server.
    std::vector<std::string> connectedExternalDevices;  // debug form
    std::vector<std::string> televisionEndpoints;
    std::optional<std::string> mostQueuedWorkOfARemote;  // blocks and audio bytes, at once
    // The network services' accept counts, when they run.
    std::optional<std::string> networkConnections;
    // Routing server.
    std::optional<uint32_t> systemDiscoveryMode;
    std::optional<std::string> vireloSecuritySettings;
    std::optional<std::string> localReceiverPairingIdentity;
    std::optional<uint32_t> hostedRouteDiscoveryMode;
    std::vector<std::string> hostedDiscoverySessions;  // debug form
    std::vector<std::string> hostedEndpoints;          // debug form
    // Virtual audio-input server.
    std::vector<std::string> recordingEndpointClients;
    std::vector<std::string> registeredVirtualAudioDevices;
    // Transaction server.
    std::vector<std::string> transactions;
    uint64_t usedTransactionMemory = 0;
    uint64_t allowedTransactionMemory = 0;
    double transactionWaitDuration = 0;

    // The report's text.
    std::string createDiagnosticInfo() const;
};
