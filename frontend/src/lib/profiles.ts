// The profile list and the configuration editor: labels, figures and the
// cursor position, kept out of the components.
import type { SubIndexItem, SubProbe } from '../store/types'

export function profileTypeLabel(type: string): string {
  return type === 'remote' ? 'Подписка' : 'Локальный файл'
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  let v = n
  let i = 0
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024
    i++
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(2)} ${UNITS[i]}`
}

// "использовано / всего" for a profile that announces a limit, else ''.
export function usageText(p: Pick<SubIndexItem, 'upload' | 'download' | 'total'>): string {
  if (!(p.total > 0)) return ''
  return `${formatBytes((p.upload || 0) + (p.download || 0))} / ${formatBytes(p.total)}`
}

// The expiry date as dd.mm.yyyy, or '' when there is none.
export function expiryText(expire: number): string {
  if (!(expire > 0)) return ''
  const d = new Date(expire * 1000)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`
}

// The file name without its folder and extension, as a default name for an
// imported file.
export function nameFromPath(path: string): string {
  const base = path.trim().split(/[\\/]/).pop() ?? ''
  return base.replace(/\.(ya?ml|txt|conf)$/i, '')
}

// Line and column (both from 1) of a position in the text.
export function cursorPosition(text: string, offset: number): { line: number; column: number } {
  const before = text.slice(0, Math.max(0, Math.min(offset, text.length)))
  const lines = before.split('\n')
  return { line: lines.length, column: lines[lines.length - 1].length + 1 }
}

export function textStats(text: string): { lines: number; chars: number } {
  return { lines: text === '' ? 0 : text.split('\n').length, chars: [...text].length }
}

// The request headers typed as "Name: value" lines. Blank lines are
// skipped; a line without a colon or with an empty name is an error naming
// its line number; a later line with the same name replaces an earlier one.
export function parseHeaderLines(text: string): { headers: Record<string, string>; error: string } {
  const headers: Record<string, string> = {}
  const lines = text.split(/\r?\n/)
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim()
    if (line === '') continue
    const colon = line.indexOf(':')
    const name = colon < 0 ? '' : line.slice(0, colon).trim()
    if (name === '' || /\s/.test(name)) {
      return { headers: {}, error: `Строка ${i + 1}: нужен вид «Имя: значение»` }
    }
    headers[name] = line.slice(colon + 1).trim()
  }
  return { headers, error: '' }
}

// What the page does with a probed URL: add it, offer to convert an Xray
// document that has something to convert (asking with the message), or
// stop with a message.
export interface ProbeVerdict {
  add: boolean
  convert: boolean
  message: string
}
export function probeVerdict(p: SubProbe): ProbeVerdict {
  if (p.kind === 'clash') return { add: true, convert: false, message: '' }
  if (p.kind === 'xray') {
    if (p.nodeCount > 0) {
      return {
        add: false, convert: true,
        message: `По ссылке конфигурация Xray (узлов и групп: ${p.nodeCount}). Сконвертировать её в формат mihomo и добавить?`,
      }
    }
    return { add: false, convert: false, message: 'По ссылке конфигурация Xray, но в ней нет узлов, которые можно сконвертировать.' }
  }
  const refused = { add: false, convert: false }
  if (p.error) return { ...refused, message: `Не удалось загрузить подписку: ${p.error}` }
  return { ...refused, message: 'По ссылке нет конфигурации Clash (возможно, это веб-страница).' }
}

// "dd.mm.yyyy hh:mm" of a Unix time, or '' for none.
export function updatedText(unix: number): string {
  if (!(unix > 0)) return ''
  const d = new Date(unix * 1000)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${expiryText(unix)} ${two(d.getHours())}:${two(d.getMinutes())}`
}
