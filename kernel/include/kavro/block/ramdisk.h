// RAM disks, and the image that may be loaded into one at boot to serve as the root.
#pragma once

// Registers the RAM-disk major and its units.
void rd_boot_init();

// Loads the root image when the boot options ask for one, and may point `ROOT_DEV` at it.
void rd_load_root_image();
