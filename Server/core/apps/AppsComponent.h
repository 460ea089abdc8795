#pragma once

// Installs the LE attribute service's session class and the application manager's start-up
// slot. The daemon calls it once before it starts.
void installAppsComponent();
