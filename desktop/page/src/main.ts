import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { norvanAPI } from './lib/bridge'
import './style.css'

// The bridge object exists before anything renders.
norvanAPI()
createApp(App).use(createPinia()).mount('#app')
