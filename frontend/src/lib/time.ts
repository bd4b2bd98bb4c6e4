// Local "15:04:05": hours, minutes and seconds with two digits each.
export function clockText(d: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}
