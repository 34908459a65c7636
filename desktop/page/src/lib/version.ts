// The page's own version and the user agent text it sends to the control server.
export const APP_VERSION = '1.5.2'

export function pageUserAgent(browserUA: string = navigator.userAgent, armHint = false): string {
  let system = 'Desktop'
  if (browserUA.includes('Macintosh') || browserUA.includes('Mac OS')) system = 'macOS'
  else if (browserUA.includes('Windows')) system = 'Windows'
  else if (browserUA.includes('Linux')) system = 'Linux'
  const arch = armHint || /arm64|aarch64/i.test(browserUA) ? 'arm64' : 'x64'
  return `norvan-desktop/${APP_VERSION} (${system}; ${arch})`
}

// Whether the browser reports an Arm processor (userAgentData where it exists).
export function browserIsArm(): boolean {
  const data = (navigator as unknown as { userAgentData?: { architecture?: string } }).userAgentData
  return typeof data?.architecture === 'string' && data.architecture.toLowerCase().startsWith('arm')
}
