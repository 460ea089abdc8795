/*
 * Turns a collected diagnostic record into one plain-text report. createDiagnosticInfo appends
 * section after section to a single string, using small helpers for headings, single values and
 * lists. Absent values and empty lists are mostly printed as "(None)", so the layout stays much
 * the same from one report to the next. Nothing is queried while formatting: the text depends only
 * on the record's fields.
 */
#include "media/core/SVDDiagnostic.h"

#include <cstdio>
#include <ctime>

#include "media/client/SVDefines.h"

namespace {

// Starts with a newline because the block before it ends right after its last line; this leaves
// one blank line above the title. The rule is 80 dashes wide, followed by another blank line.
void subHeader(std::string& out, const char* title) {
    out += "\n";
    out += title;
    out += "\n" + std::string(80, '-') + "\n\n";
}

// An absent value gives "Daemon Client: (None)", while a present but empty string gives just the
// title and colon, so the two can be told apart.
void objectLine(std::string& out, const char* title, const std::optional<std::string>& value) {
    out += title;
    out += ": " + value.value_or("(None)") + "\n";
}

// Puts each item on its own line under the title. An empty "Transactions" list gives
// "Transactions:", then "(None)". Each level indents by four spaces, but an item that spans
// several lines has only its first line indented.
void listBlock(std::string& out, const std::string& title, const std::vector<std::string>& items,
               int level = 0) {
    const std::string indent(static_cast<size_t>(level) * 4, ' ');
    out += indent + title + ":";
    if (items.empty()) out += "\n" + indent + "(None)";
    for (const auto& item : items) out += "\n" + indent + item;
    out += "\n";
}

// Formats in UTC, which is what makes the literal "+0000" true; a local-time conversion would need
// a real offset. A time_t of 0 gives "1970-01-01 00:00:00 +0000", 25 characters, well within the
// buffer.
std::string dateText(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buffer;
}

}  // namespace

std::string SVDDiagnostic::createDiagnosticInfo() const {
    std::string out = "Sonivo Diagnostic\n";
    out += "Collected at: " + dateText(dateCreated) + "\n";
    out += std::string(80, '=') + "\n\n";
    listBlock(out, "Active Clients", activeClients);
    out += "\n";
    listBlock(out, "Run Assertions", runAssertions);
    out += "\n";
    objectLine(out, "Current App Activity", currentAppActivity);
    objectLine(out, "Local Now Playing Client", localNowPlayingClient);
    objectLine(out, "System Media Client", systemMediaClient);
    objectLine(out, "Frontmost Client", frontmostClient);
    objectLine(out, "Daemon Client", daemonClient);

    subHeader(out, "Now Playing Server");
    listBlock(out, "Origin Clients", originClients);
    out += "\n";
    objectLine(out, "Active Origin", activeOrigin);
    out += "\n";

    subHeader(out, "Remote Control Server");
    objectLine(out, "Enqueued Commands", enqueuedCommands);
    out += "\n";
    listBlock(out, "Remote Control Contexts", remoteControlContexts);

    subHeader(out, "Browsable Content Server");
    listBlock(out, "Queued \"Initiate Playback\" Messages", queuedInitiatePlaybackMessages);

    subHeader(out, "External Device Server");
    listBlock(out, "Connected Devices", connectedExternalDevices);
    out += "\n";
    listBlock(out, "Television Endpoints", televisionEndpoints);
    out += "\n";
    objectLine(out, "Most Work Queued For A Remote", mostQueuedWorkOfARemote);
    // Unlike the other optional values, this line is left out entirely when there is no value,
    // since the counts exist only while the network services run.
    if (networkConnections) objectLine(out, "Network Connections", networkConnections);

    subHeader(out, "Routing Server");
    // The test is for presence, not for a nonzero mode, so a mode of 0 is still described and only
    // a missing one prints "(None)".
    objectLine(out, "System Discovery Mode (Legacy)",
               systemDiscoveryMode ? std::optional<std::string>(
                                         SVSonivoCopyRouteDiscoveryModeDescription(*systemDiscoveryMode))
                                   : std::nullopt);
    objectLine(out, "Virelo Security Settings", vireloSecuritySettings);
    objectLine(out, "Local Receiver Pairing Identity", localReceiverPairingIdentity);

    subHeader(out, "Hosted Routing");
    objectLine(
        out, "Hosted Discovery Mode",
        hostedRouteDiscoveryMode
            ? std::optional<std::string>(SVSonivoCopyRouteDiscoveryModeDescription(*hostedRouteDiscoveryMode))
            : std::nullopt);
    out += "\n";
    listBlock(out, "Discovery Sessions", hostedDiscoverySessions);
    out += "\n";
    listBlock(out, "Endpoints", hostedEndpoints);

    subHeader(out, "Virtual Audio Server");
    listBlock(out, "Recording Endpoint Clients", recordingEndpointClients);
    out += "\n";
    listBlock(out, "Registered Virtual Audio Devices", registeredVirtualAudioDevices);

    subHeader(out, "Transaction Server");
    listBlock(out, "Transactions", transactions);
    out += "\n";
    // One buffer serves the three numeric lines, each appended before the next overwrites it.
    // snprintf cuts off whatever does not fit, so an extreme duration shortens its line instead of
    // overrunning the buffer.
    char line[128];
    std::snprintf(line, sizeof line, "Used Transaction Memory: %llu bytes\n",
                  static_cast<unsigned long long>(usedTransactionMemory));
    out += line;
    std::snprintf(line, sizeof line, "Allowed Transaction Memory: %llu bytes\n",
                  static_cast<unsigned long long>(allowedTransactionMemory));
    out += line;
    // %f prints six decimals, so a wait of 1.5 reads "1.500000 seconds".
    std::snprintf(line, sizeof line, "Transaction Wait Duration: %f seconds\n", transactionWaitDuration);
    out += line;
    return out;
}
