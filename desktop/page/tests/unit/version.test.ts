import { describe, expect, it, vi } from 'vitest'
import { checkForUpdate, compareVersions, readVersionDocument } from '../../src/lib/update'
import { pageUserAgent } from '../../src/lib/version'
import { installBridge } from './bridge'

describe('update check', () => {
  it.each([
    ['1.6.0-beta.1', '1.5.2', 1],
    ['1.6.0-beta.1', '1.6.0', -1],
    ['v1.5.2', '1.5.2', 0],
    ['1.5.2+build.7', '1.5.2', 0],
    ['1.5', '1.5.0', 0],
    ['1.10.0', '1.9.9', 1],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['1.0.0-alpha.1', '1.0.0-alpha.beta', -1],
    ['1.0.0-beta.2', '1.0.0-beta.11', -1],
    ['1.0.0-rc.1', '1.0.0-beta.11', 1],
    ['x.y', '0.0.0', 0],
  ])('%s vs %s -> %i', (a, b, want) => {
    expect(Math.sign(compareVersions(a, b))).toBe(want)
    expect(Math.sign(compareVersions(b, a))).toBe(-want || 0)
  })

  it('reads the document under desktop or at the root and picks the platform download', () => {
    const doc = { desktop: { version: '1.6.0', platforms: { windows_x64: { url: 'https://d/win.exe' }, linux_deb: { url: 'https://d/n.deb' } } } }
    expect(readVersionDocument(doc, 'windows', 'amd64').url).toBe('https://d/win.exe')
    expect(readVersionDocument(doc, 'linux', 'amd64').url).toBe('https://d/n.deb')
    expect(readVersionDocument({ release_notes: 5 }, 'linux', 'amd64')).toMatchObject({ version: '1.0.0', notes: '' })
  })

  it.each([
    ['no service configured', '', async () => new Response('{}'), '检查更新失败，无法连接版本服务器'],
    ['error status', 'https://d/v.json', async () => new Response('no', { status: 503 }), '连接版本分发服务器异常 (HTTP 503)'],
    ['HTML instead of JSON', 'https://d/v.json', async () => new Response('<html>'), '检查更新失败，无法连接版本服务器'],
    ['network failure', 'https://d/v.json', async () => Promise.reject(new TypeError('Failed to fetch')), '检查更新失败，无法连接版本服务器'],
  ])('fails with the fixed text: %s', async (_, url, fetcher, text) => {
    installBridge()
    await expect(checkForUpdate(fetcher as typeof fetch, url)).rejects.toThrow(text)
  })

  it('times out after 10 s', async () => {
    installBridge()
    vi.useFakeTimers()
    const hang: typeof fetch = (_u, init) =>
      new Promise((_r, reject) => init!.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))))
    const p = checkForUpdate(hang, 'https://d/v.json')
    const check = expect(p).rejects.toThrow('检查更新超时，请检查网络连接')
    await vi.advanceTimersByTimeAsync(10_000)
    await check
    vi.useRealTimers()
  })

  it('newer, latest, and an unreadable local version', async () => {
    const bridge = installBridge()
    const doc = (v: string) => async () => new Response(JSON.stringify({ desktop: { version: v } }))
    await expect(checkForUpdate(doc('1.6.0') as typeof fetch, 'https://d/v.json')).resolves.toMatchObject({ kind: 'available' })
    await expect(checkForUpdate(doc('1.5.2') as typeof fetch, 'https://d/v.json')).resolves.toEqual({ kind: 'latest', message: '当前已是最新版本 (v1.5.2)' })
    bridge.app.GetDeviceInfo.mockResolvedValue({ appVersion: '0.0.0' })
    await expect(checkForUpdate(doc('9') as typeof fetch, 'https://d/v.json')).rejects.toThrow('无法读取本地客户端版本')
  })

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'norvan-desktop/1.5.2 (Windows; x64)'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'norvan-desktop/1.5.2 (macOS; x64)'],
    ['Mozilla/5.0 (X11; Linux aarch64)', 'norvan-desktop/1.5.2 (Linux; arm64)'],
    ['Something', 'norvan-desktop/1.5.2 (Desktop; x64)'],
  ])('user agent for %s', (ua, want) => expect(pageUserAgent(ua)).toBe(want))
})
