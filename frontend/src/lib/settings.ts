// The settings forms: lists edited one item a line, and the checks that
// refuse a value before it reaches the backend (the backend checks again).

// One item a line: trimmed, blank lines dropped.
export function linesToList(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
}

export function listToLines(list: readonly string[] | null | undefined): string {
  return (list ?? []).join('\n')
}

// A port as typed into a field: a whole number in min..65535, else the
// message to show.
export function portError(value: unknown, label: string, min = 1): string {
  const text = String(value ?? '').trim()
  if (!/^\d+$/.test(text)) return `${label}: укажите число от ${min} до 65535`
  const n = Number(text)
  if (n < min || n > 65535) return `${label}: порт должен быть от ${min} до 65535`
  return ''
}

// The hosts editor: one "домен: IP" pair a line; blank lines and comments
// ("#") are allowed. Returns the first bad line's message, or ''.
export function hostsError(text: string): string {
  const lines = text.split(/\r?\n/)
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim()
    if (line === '' || line.startsWith('#')) continue
    const colon = line.indexOf(':')
    if (colon < 0) {
      const wide = line.includes('：') ? ' (двоеточие должно быть латинским)' : ''
      return `Строка ${i + 1}: нужен формат «домен: IP»${wide}`
    }
    if (line.slice(0, colon).trim() === '') return `Строка ${i + 1}: не указан домен`
    if (line.slice(colon + 1).trim() === '') return `Строка ${i + 1}: не указан IP-адрес`
  }
  return ''
}

export interface NetworkForm {
  mixedPort: string | number
  externalController: string
  testUrl: string
  hosts: string
}

// The first problem of the network form, or ''.
export function networkFormError(f: NetworkForm): string {
  const port = portError(f.mixedPort, 'Смешанный порт')
  if (port) return port
  const ctl = f.externalController.trim()
  if (ctl !== '') {
    const m = /:(\d+)\/?$/.exec(ctl)
    if (!m) return 'Внешний контроллер: укажите адрес в виде хост:порт'
    const p = portError(m[1], 'Внешний контроллер')
    if (p) return p
  }
  const url = f.testUrl.trim()
  if (url !== '' && !/^https?:\/\/\S+$/i.test(url)) return 'Адрес проверки задержки должен начинаться с http:// или https://'
  return hostsError(f.hosts)
}

export interface DnsForm {
  enable: boolean
  enhancedMode: string
  nameserver: string
  defaultNameserver: string
}

export const ENHANCED_MODES = ['fake-ip', 'redir-host', 'normal'] as const

// The first problem of the DNS form, or ''. With DNS off nothing of it is
// used, so nothing is refused.
export function dnsFormError(f: DnsForm): string {
  if (!f.enable) return ''
  if (!(ENHANCED_MODES as readonly string[]).includes(f.enhancedMode)) return `Неизвестный режим: ${f.enhancedMode}`
  if (linesToList(f.nameserver).length === 0) return 'Укажите хотя бы один DNS-сервер (nameserver)'
  if (linesToList(f.defaultNameserver).length === 0) return 'Укажите хотя бы один сервер начального разрешения (default-nameserver)'
  return ''
}

export interface TunForm {
  device: string
  mtu: string | number
}

export function tunFormError(f: TunForm): string {
  const text = String(f.mtu ?? '').trim()
  if (!/^\d+$/.test(text) || Number(text) < 576 || Number(text) > 65535) return 'MTU: укажите число от 576 до 65535'
  if (/[\\/:*?"<>|\s]/.test(f.device.trim())) return 'Имя адаптера не должно содержать пробелов и символов \\ / : * ? " < > |'
  return ''
}

// The core's log levels (it has no "warn") and the application's own.
export const CORE_LOG_LEVELS = ['silent', 'error', 'warning', 'info', 'debug'] as const
export const APP_LOG_LEVELS = ['debug', 'info', 'warn', 'error'] as const

// A whole number of at least 1 as typed into a field, else the message.
function countError(value: unknown, label: string, unit: string): string {
  const text = String(value ?? '').trim()
  if (!/^\d+$/.test(text) || Number(text) < 1) return `${label}: укажите целое число ${unit} не меньше 1`
  return ''
}

export interface BehaviorForm {
  subUA: string
  autoDelayTest: boolean
  autoDelayTestInterval: string | number
  longConnectionMinSeconds: string | number
}

// The first problem of the behaviour form, or ''. The interval matters only
// while the automatic tests are on.
export function behaviorFormError(f: BehaviorForm): string {
  if (f.subUA.trim() === '') return 'Укажите User-Agent для загрузки подписок'
  if (f.autoDelayTest) {
    const e = countError(f.autoDelayTestInterval, 'Интервал автотеста задержки', 'минут')
    if (e) return e
  }
  return countError(f.longConnectionMinSeconds, 'Длительное соединение', 'секунд')
}
