// Test helpers: a loopback line client for the plug-in's port, and waiting with a deadline.
#pragma once
