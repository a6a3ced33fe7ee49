/// <reference types="vite/client" />

// The fingerprint of this build, compared with the one the service serves.
declare const __VELMO_BUILD_ID__: string;
