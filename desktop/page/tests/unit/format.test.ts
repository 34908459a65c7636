import { describe, expect, it } from 'vitest'
import { formatBytes, formatDuration, formatRate, formatRoute, isIPAddress, latencyLevel, pathChip, routedNetworks, rttMs } from '../../src/lib/format'

describe('display helpers', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [NaN, '0 B'],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [1024 * 1024, '1 MB'],
    [5.25 * 1024 ** 3, '5.3 GB'],
    [2 * 1024 ** 4, '2 TB'],
    [3 * 1024 ** 5, '3072 TB'],
  ])('bytes %s -> %s', (n, text) => expect(formatBytes(n)).toBe(text))

  it('rates', () => {
    expect(formatRate(0)).toBe('0 B/s')
    expect(formatRate(2048)).toBe('2 KB/s')
  })

  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3661, '01:01:01'],
    [100 * 3600, '100:00:00'],
    [-3, '00:00:00'],
  ])('duration %s -> %s', (s, text) => expect(formatDuration(s)).toBe(text))

  it.each([
    ['10.1.2.3/32', '10.1.2.3'],
    ['10.1.2.3/255.255.255.255', '10.1.2.3'],
    ['192.168.1.0/255.255.255.0', '192.168.1.0/24'],
    ['10.0.0.0/8', '10.0.0.0/8'],
    ['10.0.0.0/255.0.255.0', '10.0.0.0/255.0.255.0'],
    ['10.0.0.0', '10.0.0.0'],
  ])('route %s -> %s', (r, text) => expect(formatRoute(r)).toBe(text))

  it('split-mode routes: networks merged without duplicates, host routes apart, defaults dropped', () => {
    expect(routedNetworks([], ['10.0.0.0/8', '10.1.2.3/32', '0.0.0.0/0'])).toEqual({ networks: ['10.0.0.0/8'], hosts: ['10.1.2.3'] })
    expect(routedNetworks(['10.51.0.0/16', '10.52.0.0/255.255.0.0'], ['10.51.0.0/16', '10.60.0.0/24'])).toEqual({
      networks: ['10.51.0.0/16', '10.52.0.0/16', '10.60.0.0/24'],
      hosts: [],
    })
  })

  it('latency: nanoseconds to whole milliseconds, colour by threshold', () => {
    expect(rttMs(95_000_000, true)).toBe(95)
    expect(latencyLevel(95)).toBe('warning')
    expect(latencyLevel(80)).toBe('ok')
    expect(latencyLevel(181)).toBe('danger')
    expect(rttMs(0, true)).toBeNull()
    expect(rttMs(5_000_000, false)).toBeNull()
    expect(rttMs('fast', true)).toBeNull()
  })

  it.each([
    [{ 1: { connected: true, isLocal: true }, 2: { connected: true, isRelay: true } }, '局域网直连 (2 节点)'],
    [{ 1: { connected: true, holepunchConnected: true }, 2: { connected: true, isRelay: true } }, 'P2P 直连 (2 节点)'],
    [{ 1: { connected: true, isRelay: true } }, '中继转发 (1 节点)'],
    [{ 1: { connected: false, isLocal: true } }, '安全网关 (1 节点)'],
    [{}, '安全网关 (0 节点)'],
    ['junk', '安全网关 (0 节点)'],
  ])('path chip %#', (peers, label) => expect(pathChip(peers).label).toBe(label))

  it.each([
    ['1.1.1.1', true],
    ['1.1.1', false],
    ['256.1.1.1', false],
    ['2606:4700::1111', true],
    ['::1', true],
    ['::ffff:1.2.3.4', true],
    ['1::2::3', false],
    ['dns.google', false],
  ])('address %s valid=%s', (s, ok) => expect(isIPAddress(s)).toBe(ok))
})
