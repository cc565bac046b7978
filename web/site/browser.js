// What this browser on this computer can do.

// Phones and tablets cannot reach the device, whatever their browser offers.
export const onPhone = Boolean(navigator.userAgentData && navigator.userAgentData.mobile) ||
    /Android|iPhone|iPad|iPod|Mobile/.test(navigator.userAgent) ||
    (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
// Browsers offer Web Serial to secure pages only (https, or this computer's own address).
export const secure = window.isSecureContext;
export const hasSerial = secure && 'serial' in navigator && !onPhone;
export const onLinux = /Linux/.test(navigator.userAgent) && !/Android|CrOS/.test(navigator.userAgent);
