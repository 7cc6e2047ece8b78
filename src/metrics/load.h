// LoadCollectors: builds and registers the six collectors in their fixed order.
#pragma once

namespace mirebeck::metrics {

// Runs once, first thing in main, before the command line is parsed. The
// order is also the order in which every scrape calls the collectors: file
// descriptors, network cache statistics, OS release, SELinux, sysctl, text files.
void LoadCollectors();

}  // namespace mirebeck::metrics
