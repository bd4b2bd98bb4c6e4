// The live traffic figures, for the sidebar and the console's traffic card:
// every "traffic-data" replaces them.
import { defineStore } from 'pinia'
import { reactive } from 'vue'
import { api } from '../bridge/api'
import { on } from '../bridge'
import { parseTraffic, zeroTraffic } from '../lib/traffic'
import type { TrafficSnapshot } from './types'

export const useTrafficStore = defineStore('traffic', () => {
  const snap = reactive<TrafficSnapshot>(zeroTraffic())
  on('traffic-data', (payload) => {
    const next = parseTraffic(payload)
    if (next) Object.assign(snap, next)
  })
  // The backend answers with a zero snapshot of its own.
  const reset = () => api.resetTrafficTotals()
  return { snap, reset }
})
